/*
 * Works out what a scripted login must lead to and compares a finished session with that. Predict
 * follows the script through begin, read, record length, request code and the domain flag, then
 * through at most two password passes. In each pass CandidateOf turns the fetched password into a
 * hash, and RightUnder tests the record's response against that hash and yields the session key.
 * Check runs Predict on the session and collects every difference as text. The record is read at
 * fixed offsets without bounds checks, so FormOfLength has to accept its length before the other
 * helpers see it.
 */
#include "outcome.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

namespace outcome {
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

// Values are signed, so a length with its top bit set reads as negative and counts as small in the
// comparisons below.
int32_t At(std::span<const uint8_t> record, size_t offset) {
  return ntlm_client::LoadLe32(record.data() + offset);
}

// NameOf returns the units before the zero unit of a name field, or nullopt without one.
std::optional<std::u16string> NameOf(std::span<const uint8_t> record, size_t offset, size_t size) {
  std::u16string units;
  // Units are read low byte first. A field filled to its last unit has no zero unit and gives no
  // name: 64 units in the 128-byte domain field are refused, 63 are accepted.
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

// Compares only as many bytes as the value has; what follows in the record is ignored.
bool StartsWith(std::span<const uint8_t> record, size_t offset, std::span<const uint8_t> value) {
  return std::equal(value.begin(), value.end(), record.begin() + static_cast<ptrdiff_t>(offset));
}

// KeyWithoutFlag is the session key of a match by a 24-byte or pre-NT LM check.
SessionKey KeyWithoutFlag(Form form, std::span<const uint8_t> record, const Hash16& hash) {
  const Layout& l = ntlm_client::LayoutOf(form);
  if (form == Form::kPreExt) {
    return ntlm_client::PreExtSessionKey(hash);
  }
  // The extended key takes in the first eight bytes of lmResponse whichever check matched. After
  // an NTLMv1 match these are simply the start of the LM response, not a client challenge.
  const auto lm_start = ArrayAt<8>(record, *l.lm_response);
  return ntlm_client::ExtSessionKey(hash, ArrayAt<8>(record, l.server_challenge),
                                    std::span<const uint8_t, 8>(lm_start));
}

// Marks the 44 bytes a reply may change: status and the two codes at four bytes each, and the
// 32-byte session key. Check requires every other byte to come back as it was sent.
bool ResultByte(const Layout& l, size_t i) {
  auto in = [i](size_t at, size_t n) { return i >= at && i < at + n; };
  return in(l.status, 4) || in(l.error_code, 4) || in(l.detail_code, 4) || in(l.session_key, 32);
}

// Fetches count from 1, and the last answer serves all later fetches: with one scripted answer,
// fetch 2 also gets index 0. The empty list must be handled first, since size() - 1 would wrap
// around.
const framework::PasswordAnswer* AnswerOf(const framework::Session& s, int fetch) {
  if (s.passwords.empty()) {
    return nullptr;
  }
  return &s.passwords[std::min(static_cast<size_t>(fetch - 1), s.passwords.size() - 1)];
}

}  // namespace

// Encodes each 16-bit unit by itself, so a surrogate pair becomes two groups of three bytes, six
// in all, where UTF-8 uses four. For example, 0x20AC gives E2 82 AC.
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

std::optional<std::u16string> FetchedPassword(const framework::PasswordAnswer& answer) {
  if (answer.result != 0) {
    return std::nullopt;
  }
  // Bit 0 of the flags refuses the password only when grace_logins is zero as well; with some
  // left, the password is used as usual.
  if ((answer.flags & 1u) != 0 && answer.grace_logins == 0) {
    return std::nullopt;
  }
  // A script may report a length other than the number of units it supplies; without one the two
  // agree.
  const size_t reported =
      answer.reported_length.value_or(static_cast<uint32_t>(answer.units.size()));
  if (reported > kOfferedUnits) {
    return std::nullopt;
  }
  // The framework writes at most the offered units into a zero-filled buffer; the password ends
  // at the reported length or at the first zero unit before it.
  const size_t written = std::min(answer.units.size(), kOfferedUnits);
  std::u16string units;
  // With units "abc", a reported length of 2 gives "ab", while 5 gives "abc", because only three
  // units were written. An empty result is a valid password, not a failure.
  for (size_t i = 0; i < std::min(reported, written) && answer.units[i] != 0; ++i) {
    units.push_back(static_cast<char16_t>(answer.units[i]));
  }
  // The limit counts encoded bytes, not units: 170 units of three bytes take 510 and pass, 171
  // take 513 and are refused.
  if (Cesu8(units).size() > kPasswordBytes) {
    return std::nullopt;
  }
  return units;
}

std::optional<Form> FormOfLength(size_t length) {
  if (length == ntlm_client::LayoutOf(Form::kPreExt).size) {
    return Form::kPreExt;
  }
  if (length == ntlm_client::LayoutOf(Form::kExt).size) {
    return Form::kExt;
  }
  return std::nullopt;
}

// A record outside these limits fails before any password is fetched. A response length of 1024
// still passes, as does a negative one, and the user and domain names each need a zero unit inside
// their field.
bool WithinLimits(Form form, std::span<const uint8_t> record) {
  const Layout& l = ntlm_client::LayoutOf(form);
  if (At(record, l.nt_response_length) > static_cast<int32_t>(kResponseField)) {
    return false;
  }
  if (l.lm_response_length &&
      At(record, *l.lm_response_length) > static_cast<int32_t>(kResponseField)) {
    return false;
  }
  return NameOf(record, l.user_name, ntlm_client::kUserNameFieldSize).has_value() &&
         NameOf(record, l.domain_name, ntlm_client::kDomainNameFieldSize).has_value();
}

// The response length picks the check, and the level and pass narrow it further. A match returns
// the session key to expect; nullopt means the response is wrong for this hash.
std::optional<SessionKey> RightUnder(Form form, std::span<const uint8_t> record, const Hash16& hash,
                                     int pass) {
  const Layout& l = ntlm_client::LayoutOf(form);
  const int32_t plen = At(record, l.nt_response_length);
  const int32_t level = At(record, l.lm_compatibility_level);
  const Challenge server = ArrayAt<8>(record, l.server_challenge);
  const auto user = NameOf(record, l.user_name, ntlm_client::kUserNameFieldSize);
  const auto domain = NameOf(record, l.domain_name, ntlm_client::kDomainNameFieldSize);
  // Check calls this function without WithinLimits, so the limits are tested here too; the length
  // limit also keeps the blob below inside the response field.
  if (!user || !domain || plen > static_cast<int32_t>(kResponseField)) {
    return std::nullopt;
  }
  const size_t nt = l.nt_response;
  // Computed on demand, because only the NTLMv2 and LMv2 checks need it.
  auto v2_hash = [&] { return ntlm_client::NtowfV2(hash, *user, *domain); };

  // A length of 84 gives a 68-byte blob, and 17 gives a single byte. Length 24 is left out because
  // it is shared by the other response kinds.
  if (plen > 16 && plen != 24) {  // NTLMv2: the proof over the blob of plen - 16 bytes
    const Hash16 v2 = v2_hash();
    const Bytes blob(record.begin() + static_cast<ptrdiff_t>(nt + 16),
                     record.begin() + static_cast<ptrdiff_t>(nt) + plen);
    const Hash16 proof = ntlm_client::NtlmV2Proof(v2, server, blob);
    if (StartsWith(record, nt, proof)) {
      return ntlm_client::V2SessionKey(v2, proof);
    }
    return std::nullopt;
  }
  if (plen == 24) {
    // From level 5 on, a 24-byte response can only match as LMv2.
    if (level <= 4) {
      // Eight bytes of lmResponse are needed as the client challenge, so a shorter one skips this
      // check and goes on to the next.
      if (form == Form::kExt && At(record, *l.lm_response_length) > 7) {
        const Challenge client = ArrayAt<8>(record, *l.lm_response);
        if (StartsWith(record, nt, ntlm_client::Ntlm2SessionResponse(hash, server, client))) {
          return KeyWithoutFlag(form, record, hash);
        }
      }
      // The same call covers two kinds: in pass 1 the hash is the NT hash and this is NTLMv1, in
      // pass 2 it is the LM hash and this is the LM response.
      if (StartsWith(record, nt, ntlm_client::DesL(hash, server))) {
        return KeyWithoutFlag(form, record, hash);
      }
    }
    // LMv2: the proof over the client challenge in bytes 16 to 23.
    const Hash16 v2 = v2_hash();
    const Challenge client = ArrayAt<8>(record, nt + 16);
    const auto lmv2 = ntlm_client::LmV2Response(v2, server, client);
    // Only the 16 proof bytes are compared; the last eight were taken from the record itself and
    // would match in any case.
    if (StartsWith(record, nt, std::span<const uint8_t>(lmv2.data(), 16))) {
      Hash16 proof{};
      std::copy_n(lmv2.begin(), 16, proof.begin());
      return ntlm_client::V2SessionKey(v2, proof);
    }
    return std::nullopt;
  }
  // 16 or less: the LM hash itself, in the LM pass only.
  if (pass == 2 && level <= 3 && StartsWith(record, nt, hash)) {
    return KeyWithoutFlag(form, record, hash);
  }
  return std::nullopt;
}

// The pass number is also the number of the fetch, so the second pass may get another password or
// an error. Pass 1 hashes the UTF-16 units, pass 2 the encoded bytes.
std::optional<Hash16> CandidateOf(const framework::Session& script, int pass) {
  const framework::PasswordAnswer* answer = AnswerOf(script, pass);
  if (answer == nullptr) {
    return std::nullopt;
  }
  const auto password = FetchedPassword(*answer);
  if (!password) {
    return std::nullopt;
  }
  if (pass == 1) {
    return ntlm_client::NtHashUtf16(*password);
  }
  return ntlm_client::LmHash(Cesu8(*password));
}

Expected Predict(const framework::Session& script) {
  Expected e;
  // A failed begin returns before end_calls is set, whereas every later exit expects exactly one
  // LGN_End.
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
    e.result = e.end_code = -1642;
    return e;
  }
  const Layout& l = ntlm_client::LayoutOf(*form);
  const std::span<const uint8_t> record(script.message);
  // Any other request code ends with 1 and without a reply.
  if (At(record, l.request) != ntlm_client::kRequestAuthenticate) {
    e.result = e.end_code = 1;
    return e;
  }
  e.replied = true;
  e.status = ntlm_client::kStatusFailed;
  // A flag of 1 authenticates without fetching a password and without setting a key, so Check
  // expects the session key as it was sent.
  if (At(record, l.domain_auth_flag) == 1) {
    e.status = ntlm_client::kStatusAuthenticated;
  } else if (WithinLimits(*form, record)) {
    for (int pass = 1; pass <= 2; ++pass) {
      // Set before the candidate is examined, so a fetch that fails still counts. Such a failure
      // also ends the loop: after a failed first fetch there is no second one.
      e.fetches = pass;
      const auto candidate = CandidateOf(script, pass);
      if (!candidate) {
        break;
      }
      if (auto key = RightUnder(*form, record, *candidate, pass)) {
        e.status = ntlm_client::kStatusAuthenticated;
        e.key = key;
        break;
      }
    }
  }
  e.end_code = e.status == ntlm_client::kStatusAuthenticated ? 0 : -1;
  return e;
}

// Returns an empty string when all is as expected. With crypto_faults set, the exact status, fetch
// count and error code are no longer required, but an acceptance must still be justified by the
// response.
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
    // Without a reply to compare, only the end code is left, and it has a meaning only if one call
    // was both expected and made.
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
  const Form form = *FormOfLength(request.size());
  const Layout& l = ntlm_client::LayoutOf(form);
  // Stops at the first changed byte, which keeps the message short.
  for (size_t i = 0; i < request.size(); ++i) {
    if (!ResultByte(l, i) && reply[i] != request[i]) {
      why << "reply byte " << i << " changed; ";
      break;
    }
  }
  const auto r = ntlm_client::ReadReply(form, reply);
  const SessionKey sent = ArrayAt<32>(request, l.session_key);
  const int32_t sent_detail = At(request, l.detail_code);
  if (r.detail_code != sent_detail && r.detail_code != 0 && r.detail_code != 222) {
    why << "detailCode " << r.detail_code << "; ";
  }
  if (done.end_code != (r.status == ntlm_client::kStatusAuthenticated ? 0 : -1)) {
    why << "LGN_End code " << done.end_code.value_or(0) << " for status " << r.status << "; ";
  }
  const bool domain = At(request, l.domain_auth_flag) == 1;
  if (domain && (r.error_code != At(request, l.error_code) || r.detail_code != sent_detail)) {
    why << "codes written without verification; ";
  }
  if (!crypto_faults && !domain) {
    // The method's own codes and the framework's password codes it passes through.
    std::set<int32_t> codes = {0, 222, -223, -5042, -1642};
    codes.insert(done.passwords.empty() ? -1697 : 0);
    for (const auto& answer : done.passwords) {
      // These two results are not admitted as they stand, so an errorCode of 223 or -222 is
      // reported even when the script returned it.
      if (answer.result != 223 && answer.result != -222) {
        codes.insert(answer.result);
      }
    }
    if (codes.count(r.error_code) == 0) {
      why << "errorCode " << r.error_code << "; ";
    }
  }
  if (!crypto_faults) {
    if (r.status != e.status) {
      why << "status " << r.status << ", expected " << e.status << "; ";
    }
    if (done.password_fetches != e.fetches) {
      why << done.password_fetches << " password fetches, expected " << e.fetches << "; ";
    }
    // When no key is expected, the field must still hold the bytes of the request.
    if (r.session_key != e.key.value_or(sent)) {
      why << "session key " << ntlm_client::Hex(r.session_key) << ", expected "
          << ntlm_client::Hex(e.key.value_or(sent)) << "; ";
    }
    return why.str();
  }
  if (r.status != ntlm_client::kStatusAuthenticated && r.status != ntlm_client::kStatusFailed) {
    why << "status " << r.status << "; ";
  } else if (r.status == ntlm_client::kStatusAuthenticated &&
             At(request, l.domain_auth_flag) != 1) {
    // Authenticated by a verification pass: right for the candidate of that pass.
    const int pass = done.password_fetches;
    // The number of fetches made tells which pass accepted the login. Any count other than 1 or 2
    // leaves no candidate, and the acceptance is reported as wrong.
    const auto candidate = (pass == 1 || pass == 2) ? CandidateOf(done, pass) : std::nullopt;
    const auto key = candidate ? RightUnder(form, request, *candidate, pass) : std::nullopt;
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

}  // namespace outcome
