#include "oracle.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

namespace oracle {
namespace {

using ntlm_client::Bytes;
using ntlm_client::Challenge;
using ntlm_client::Form;
using ntlm_client::Hash16;
using ntlm_client::Layout;
using ntlm_client::SessionKey;

constexpr size_t kOfferedUnits = 512;    // room LGN_GetPassword is offered, in units
constexpr size_t kPasswordBytes = 512;   // the method's UTF-8 password buffer
constexpr size_t kResponseField = 1024;  // ntResponse, lmResponse
constexpr int32_t kNoCode = 0;
constexpr int32_t kWrongPassword = 222;
constexpr int32_t kPasswordExpired = -5042;
constexpr int32_t kBadLength = -1642;
constexpr int32_t kPasswordsOff = -1697;

int32_t At(std::span<const uint8_t> record, size_t offset) {
  return ntlm_client::LoadLe32(record.data() + offset);
}

// NameOf returns the units before the zero unit of a name field, or nullopt without one.
std::optional<std::u16string> NameOf(std::span<const uint8_t> record, size_t offset, size_t size) {
  std::u16string units;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const auto unit = static_cast<char16_t>(record[offset + i] | (record[offset + i + 1] << 8));
    if (unit == 0) {
      return units;
    }
    units.push_back(unit);
  }
  return std::nullopt;
}

template <size_t N>
std::array<uint8_t, N> ArrayAt(std::span<const uint8_t> record, size_t offset) {
  std::array<uint8_t, N> a{};
  std::memcpy(a.data(), record.data() + offset, N);
  return a;
}

bool StartsWith(std::span<const uint8_t> record, size_t offset, std::span<const uint8_t> value) {
  return std::equal(value.begin(), value.end(), record.begin() + static_cast<ptrdiff_t>(offset));
}

// The response a check looks for in ntResponse.
enum class Response { kNtlmV2, kNtlm2Session, kDes, kLmV2, kLmHash };

// One check of a pass and the codes it leaves when it does not match (none for some).
struct Step {
  Response response;
  std::optional<std::pair<int32_t, int32_t>> codes_on_failure;  // errorCode, detailCode
};

// StepsOf lists the checks pass `pass` (1: NT hash, 2: LM hash) runs, in their order:
// - a response longer than 16 bytes, but not 24, is an NTLMv2 response (a failure: 222, 0);
// - a 24-byte response at level 4 or less: in the extended form the NTLM2 session response when
//   lmResponse holds at least 8 bytes, then the DES response, neither leaving codes; in the
//   pre-extended form the DES response (a failure: 222, 222);
// - after those, a 24-byte response at any level is an LMv2 response (a failure: 222, 222);
// - 16 bytes or less, only in the LM pass and at level 3 or less: the LM hash itself (a failure:
//   222, 0).
std::vector<Step> StepsOf(Form form, int32_t nt_length, int32_t lm_length, int32_t level,
                          int pass) {
  const std::pair<int32_t, int32_t> both{kWrongPassword, kWrongPassword};
  const std::pair<int32_t, int32_t> error_only{kWrongPassword, kNoCode};
  std::vector<Step> steps;
  if (nt_length > 16 && nt_length != 24) {
    steps.push_back({Response::kNtlmV2, error_only});
  } else if (nt_length == 24) {
    if (level <= 4 && form == Form::kExt) {
      if (lm_length > 7) {
        steps.push_back({Response::kNtlm2Session, std::nullopt});
      }
      steps.push_back({Response::kDes, std::nullopt});
    } else if (level <= 4) {
      steps.push_back({Response::kDes, both});
    }
    steps.push_back({Response::kLmV2, both});
  } else if (pass == 2 && level <= 3) {
    steps.push_back({Response::kLmHash, error_only});
  }
  return steps;
}

// The record's fields a check reads.
struct Request {
  Form form;
  std::span<const uint8_t> bytes;
  const Layout& layout;
  int32_t nt_length;
  int32_t lm_length;  // 0 in the pre-extended form
  int32_t level;
  Challenge server;
  std::u16string user;
  std::u16string domain;
};

std::optional<Request> RequestOf(std::span<const uint8_t> bytes) {
  const std::optional<Form> form = FormOfLength(bytes.size());
  if (!form) {
    return std::nullopt;
  }
  const Layout& l = ntlm_client::LayoutOf(*form);
  const auto user = NameOf(bytes, l.user_name, ntlm_client::kUserNameFieldSize);
  const auto domain = NameOf(bytes, l.domain_name, ntlm_client::kDomainNameFieldSize);
  const int32_t nt_length = At(bytes, l.nt_response_length);
  const int32_t lm_length = l.lm_response_length ? At(bytes, *l.lm_response_length) : 0;
  if (!user || !domain || nt_length > static_cast<int32_t>(kResponseField) ||
      lm_length > static_cast<int32_t>(kResponseField)) {
    return std::nullopt;
  }
  return Request{*form,
                 bytes,
                 l,
                 nt_length,
                 lm_length,
                 At(bytes, l.lm_compatibility_level),
                 ArrayAt<8>(bytes, l.server_challenge),
                 *user,
                 *domain};
}

// KeyWithoutFlag is the session key of a match by a DES, NTLM2 session or LM hash check.
SessionKey KeyWithoutFlag(const Request& r, const Hash16& hash) {
  if (r.form == Form::kPreExt) {
    return ntlm_client::PreExtSessionKey(hash);
  }
  const auto lm_start = ArrayAt<8>(r.bytes, *r.layout.lm_response);
  return ntlm_client::ExtSessionKey(hash, r.server, std::span<const uint8_t, 8>(lm_start));
}

// Match returns the session key when ntResponse holds `response` keyed by `hash`.
std::optional<SessionKey> Match(const Request& r, Response response, const Hash16& hash) {
  const size_t nt = r.layout.nt_response;
  switch (response) {
    case Response::kNtlmV2: {  // the proof over the blob of nt_length - 16 bytes
      const Hash16 v2 = ntlm_client::NtowfV2(hash, r.user, r.domain);
      const Bytes blob(r.bytes.begin() + static_cast<ptrdiff_t>(nt + 16),
                       r.bytes.begin() + static_cast<ptrdiff_t>(nt) + r.nt_length);
      const Hash16 proof = ntlm_client::NtlmV2Proof(v2, r.server, blob);
      if (StartsWith(r.bytes, nt, proof)) {
        return ntlm_client::V2SessionKey(v2, proof);
      }
      return std::nullopt;
    }
    case Response::kNtlm2Session: {
      const Challenge client = ArrayAt<8>(r.bytes, *r.layout.lm_response);
      if (StartsWith(r.bytes, nt, ntlm_client::Ntlm2SessionResponse(hash, r.server, client))) {
        return KeyWithoutFlag(r, hash);
      }
      return std::nullopt;
    }
    case Response::kDes:
      if (StartsWith(r.bytes, nt, ntlm_client::DesL(hash, r.server))) {
        return KeyWithoutFlag(r, hash);
      }
      return std::nullopt;
    case Response::kLmV2: {  // the proof over the client challenge in bytes 16 to 23
      const Hash16 v2 = ntlm_client::NtowfV2(hash, r.user, r.domain);
      const auto lmv2 = ntlm_client::LmV2Response(v2, r.server, ArrayAt<8>(r.bytes, nt + 16));
      Hash16 proof{};
      std::copy_n(lmv2.begin(), proof.size(), proof.begin());
      if (StartsWith(r.bytes, nt, proof)) {
        return ntlm_client::V2SessionKey(v2, proof);
      }
      return std::nullopt;
    }
    case Response::kLmHash:
      if (StartsWith(r.bytes, nt, hash)) {
        return KeyWithoutFlag(r, hash);
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// HashOf is the candidate hash of pass `pass`: the NT hash or the LM hash of the password.
Hash16 HashOf(const std::u16string& password, int pass) {
  return pass == 1 ? ntlm_client::NtHashUtf16(password) : ntlm_client::LmHash(Cesu8(password));
}

// PassResult is what one pass leaves: the key of a match, and the codes written.
struct PassResult {
  std::optional<SessionKey> key;
  int32_t error_code;
  int32_t detail_code;
};

PassResult RunPass(const Request& r, const Hash16& hash, int pass, int32_t detail_code) {
  PassResult out{std::nullopt, kNoCode, detail_code};
  for (const Step& step : StepsOf(r.form, r.nt_length, r.lm_length, r.level, pass)) {
    out.key = Match(r, step.response, hash);
    if (out.key) {
      return out;
    }
    if (step.codes_on_failure) {
      std::tie(out.error_code, out.detail_code) = *step.codes_on_failure;
    }
  }
  return out;
}

}  // namespace

std::string Cesu8(std::u16string_view units) {
  std::string out;
  for (char16_t u : units) {
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

Fetched FetchOf(const framework::Session& script, int fetch) {
  if (script.passwords.empty()) {
    return {kPasswordsOff, {}};
  }
  // Fetches beyond the answers given repeat the last one.
  const framework::PasswordAnswer& answer =
      script.passwords[std::min(static_cast<size_t>(fetch - 1), script.passwords.size() - 1)];
  if (answer.result == -222) {
    return {kPasswordExpired, {}};
  }
  if (answer.result != 0) {
    return {answer.result, {}};
  }
  if ((answer.flags & 1u) != 0 && answer.grace_logins == 0) {
    return {kPasswordExpired, {}};
  }
  const size_t reported =
      answer.reported_length.value_or(static_cast<uint32_t>(answer.units.size()));
  if (reported > kOfferedUnits) {
    return {kBadLength, {}};
  }
  // The framework writes at most the offered units into a zero-filled buffer; the password ends
  // at the reported length or at the first zero unit before it.
  const size_t written = std::min(answer.units.size(), kOfferedUnits);
  Fetched out;
  for (size_t i = 0; i < std::min(reported, written) && answer.units[i] != 0; ++i) {
    out.password.push_back(static_cast<char16_t>(answer.units[i]));
  }
  if (Cesu8(out.password).size() > kPasswordBytes) {
    return {kBadLength, {}};
  }
  return out;
}

std::optional<Form> FormOfLength(size_t length) {
  for (Form form : {Form::kPreExt, Form::kExt}) {
    if (length == ntlm_client::LayoutOf(form).size) {
      return form;
    }
  }
  return std::nullopt;
}

bool IsResultByte(Form form, size_t offset) {
  const Layout& l = ntlm_client::LayoutOf(form);
  auto in = [offset](size_t at, size_t n) { return offset >= at && offset < at + n; };
  return in(l.status, 4) || in(l.error_code, 4) || in(l.detail_code, 4) || in(l.session_key, 32);
}

std::optional<size_t> FirstChangedByte(std::span<const uint8_t> request,
                                       std::span<const uint8_t> reply) {
  const Form form = *FormOfLength(request.size());
  for (size_t i = 0; i < request.size(); ++i) {
    if (i >= reply.size()) {
      return i;
    }
    if (!IsResultByte(form, i) && reply[i] != request[i]) {
      return i;
    }
  }
  if (reply.size() != request.size()) {
    return request.size();
  }
  return std::nullopt;
}

std::optional<SessionKey> RightUnder(const framework::Session& script, int pass) {
  const std::optional<Request> r = RequestOf(script.message);
  const Fetched fetched = FetchOf(script, pass);
  if (!r || fetched.code != 0) {
    return std::nullopt;
  }
  return RunPass(*r, HashOf(fetched.password, pass), pass, 0).key;
}

Expected Predict(const framework::Session& script) {
  Expected e;
  if (script.begin_result != 0) {
    e.result = script.begin_result;
    return e;
  }
  e.end_calls = 1;
  if (script.read_result != 0) {
    e.result = e.end_code = script.read_result;
    return e;
  }
  const auto form = FormOfLength(script.message.size());
  if (!form) {
    e.result = e.end_code = kBadLength;
    return e;
  }
  const Layout& l = ntlm_client::LayoutOf(*form);
  const std::span<const uint8_t> record(script.message);
  if (At(record, l.request) != ntlm_client::kRequestAuthenticate) {
    e.result = e.end_code = 1;
    return e;
  }
  e.replied = true;
  e.status = ntlm_client::kStatusFailed;
  e.error_code = At(record, l.error_code);
  e.detail_code = At(record, l.detail_code);
  const std::optional<Request> request = RequestOf(record);
  if (At(record, l.domain_auth_flag) == 1) {
    e.status = ntlm_client::kStatusAuthenticated;  // no verification, no codes
  } else if (!request) {
    e.error_code = kBadLength;
    e.detail_code = kNoCode;
  } else {
    for (int pass = 1; pass <= 2; ++pass) {
      e.fetches = pass;
      const Fetched fetched = FetchOf(script, pass);
      if (fetched.code != 0) {
        e.error_code = fetched.code == 223 ? -223 : fetched.code;
        e.detail_code = kNoCode;
        break;
      }
      const PassResult p = RunPass(*request, HashOf(fetched.password, pass), pass, e.detail_code);
      e.error_code = p.error_code;
      e.detail_code = p.detail_code;
      if (p.key) {
        e.status = ntlm_client::kStatusAuthenticated;
        e.key = p.key;
        break;
      }
    }
  }
  e.end_code = e.status == ntlm_client::kStatusAuthenticated ? 0 : -1;
  return e;
}

std::string Check(const framework::Session& done, int32_t result, bool crypto_faults) {
  const Expected e = Predict(done);
  std::ostringstream why;
  if (result != e.result) {
    why << "veskar returned " << result << ", expected " << e.result << "; ";
  }
  if (done.end_calls != e.end_calls) {
    why << "LGN_End called " << done.end_calls << " times, expected " << e.end_calls << "; ";
  }
  if (done.write_calls != (e.replied ? 1 : 0)) {
    why << "LGN_Write called " << done.write_calls << " times; ";
  }
  if (!e.replied || done.write_calls != 1 || !done.reply) {
    if (done.end_calls == 1 && e.end_calls == 1 && done.end_code != e.end_code) {
      why << "LGN_End code " << done.end_code.value_or(0) << ", expected " << e.end_code << "; ";
    }
    return why.str();
  }
  const std::vector<uint8_t>& reply = *done.reply;
  const std::vector<uint8_t>& request = done.message;
  if (reply.size() != request.size()) {
    why << "reply of " << reply.size() << " bytes for a request of " << request.size() << "; ";
    return why.str();
  }
  if (const auto at = FirstChangedByte(request, reply)) {
    why << "reply byte " << *at << " changed; ";
  }
  const Form form = *FormOfLength(request.size());
  const Layout& l = ntlm_client::LayoutOf(form);
  const auto r = ntlm_client::ReadReply(form, reply);
  const SessionKey sent = ArrayAt<32>(request, l.session_key);
  if (done.end_code != (r.status == ntlm_client::kStatusAuthenticated ? 0 : -1)) {
    why << "LGN_End code " << done.end_code.value_or(0) << " for status " << r.status << "; ";
  }
  if (!crypto_faults) {
    if (r.status != e.status) {
      why << "status " << r.status << ", expected " << e.status << "; ";
    }
    if (r.error_code != e.error_code) {
      why << "errorCode " << r.error_code << ", expected " << e.error_code << "; ";
    }
    if (r.detail_code != e.detail_code) {
      why << "detailCode " << r.detail_code << ", expected " << e.detail_code << "; ";
    }
    if (done.password_fetches != e.fetches) {
      why << done.password_fetches << " password fetches, expected " << e.fetches << "; ";
    }
    if (r.session_key != e.key.value_or(sent)) {
      why << "session key " << ntlm_client::Hex(r.session_key) << ", expected "
          << ntlm_client::Hex(e.key.value_or(sent)) << "; ";
    }
    return why.str();
  }
  // A failing crypto service may turn a match into a failure, never the other way round.
  const bool domain = At(request, l.domain_auth_flag) == 1;
  const int32_t sent_detail = At(request, l.detail_code);
  if (r.detail_code != sent_detail && r.detail_code != 0 && r.detail_code != kWrongPassword) {
    why << "detailCode " << r.detail_code << "; ";
  }
  if (domain && (r.error_code != At(request, l.error_code) || r.detail_code != sent_detail)) {
    why << "codes written without verification; ";
  }
  if (r.status != ntlm_client::kStatusAuthenticated && r.status != ntlm_client::kStatusFailed) {
    why << "status " << r.status << "; ";
  } else if (r.status == ntlm_client::kStatusAuthenticated && !domain) {
    // Authenticated by a verification pass: right for the candidate of that pass.
    const int pass = done.password_fetches;
    const auto key = (pass == 1 || pass == 2) ? RightUnder(done, pass) : std::nullopt;
    if (!key) {
      why << "status 6 after " << pass << " fetches, but the response is not right; ";
    } else if (r.session_key != *key && r.session_key != sent) {
      why << "session key " << ntlm_client::Hex(r.session_key) << " is neither expected nor sent; ";
    }
  } else if (r.session_key != sent) {
    why << "session key written without verification; ";
  }
  return why.str();
}

}  // namespace oracle
