// The same NTLMv2 and NTLMv1 logins verified two ways in one run: by gss-ntlmssp's acceptor through
// GSSAPI (gss_accept_sec_context with the NTLMSSP mechanism, its user file named by NTLM_USER_FILE)
// and by the method in the real libveskar.so with the stand-ins in process. For gss-ntlmssp a
// login is the acceptor's two steps (NEGOTIATE in, CHALLENGE out; AUTHENTICATE in) and the
// release of its context; the client's side (the independent NTLM client building the tokens from
// MS-NLMP's message layouts, with the server challenge and target information of the CHALLENGE)
// is not timed. For the method a login is one call of `veskar`.
//
//   gss_ntlmssp_bench [--logins=N] [--table=FILE]
#include <gssapi/gssapi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework.h"
#include "method_library.h"
#include "ntlm_client.h"

namespace {

using ntlm_client::Bytes;
using ntlm_client::Challenge;
using ntlm_client::Form;
using ntlm_client::Hash16;
using ntlm_client::Kind;
using ntlm_client::Login;

constexpr const char* kPassword = "Password";
constexpr const char16_t* kUser = u"User";
constexpr const char16_t* kDomain = u"Domain";

// MS-NLMP 2.2.2.5 flags.
constexpr uint32_t kUnicode = 0x00000001;
constexpr uint32_t kRequestTarget = 0x00000004;
constexpr uint32_t kNtlm = 0x00000200;
constexpr uint32_t kAlwaysSign = 0x00008000;
constexpr uint32_t kExtendedSessionSecurity = 0x00080000;
constexpr uint32_t kTargetInfo = 0x00800000;
constexpr uint16_t kMsvAvTimestamp = 7;

gss_OID_desc kNtlmsspOid = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  }
}
uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

Bytes Header(uint32_t type, size_t size) {
  Bytes b(size, 0);
  std::memcpy(b.data(), "NTLMSSP", 8);
  Put32(b, 8, type);
  return b;
}

// NEGOTIATE_MESSAGE (2.2.1.1) with no domain or workstation; the Version field is there but
// zero (gss-ntlmssp takes no shorter message).
Bytes Negotiate(uint32_t flags) {
  Bytes b = Header(1, 40);
  Put32(b, 12, flags);
  return b;
}

struct ChallengeMessage {
  uint32_t flags = 0;
  Challenge server_challenge{};
  Bytes target_info;
};

bool ParseChallenge(const uint8_t* p, size_t n, ChallengeMessage* out) {
  if (n < 48 || std::memcmp(p, "NTLMSSP", 8) != 0 || Get32(p + 8) != 2) {
    return false;
  }
  out->flags = Get32(p + 20);
  std::memcpy(out->server_challenge.data(), p + 24, 8);
  const uint16_t len = Get16(p + 40);
  const uint32_t off = Get32(p + 44);
  if (off + len > n) {
    return false;
  }
  out->target_info.assign(p + off, p + off + len);
  return true;
}

// The MsvAvTimestamp of the target information, or 0.
uint64_t TimestampOf(const Bytes& info) {
  size_t at = 0;
  while (at + 4 <= info.size()) {
    const uint16_t id = Get16(info.data() + at);
    const uint16_t len = Get16(info.data() + at + 2);
    if (id == 0 || at + 4 + len > info.size()) {
      break;
    }
    if (id == kMsvAvTimestamp && len == 8) {
      uint64_t t = 0;
      for (int i = 7; i >= 0; --i) {
        t = (t << 8) | info[at + 4 + static_cast<size_t>(i)];
      }
      return t;
    }
    at += 4 + len;
  }
  return 0;
}

// AUTHENTICATE_MESSAGE (2.2.1.3) with zero Version and MIC fields (no MIC is announced in the
// target information) and no session key.
Bytes Authenticate(uint32_t flags, const Bytes& lm, const Bytes& nt) {
  const Bytes domain = ntlm_client::Utf16Le(kDomain);
  const Bytes user = ntlm_client::Utf16Le(kUser);
  const Bytes workstation = ntlm_client::Utf16Le(u"CLIENT");
  Bytes b = Header(3, 88);
  auto field = [&b](size_t at, const Bytes& v) {
    Put16(b, at, static_cast<uint16_t>(v.size()));
    Put16(b, at + 2, static_cast<uint16_t>(v.size()));
    Put32(b, at + 4, static_cast<uint32_t>(b.size()));
    b.insert(b.end(), v.begin(), v.end());
  };
  field(12, lm);
  field(20, nt);
  field(28, domain);
  field(36, user);
  field(44, workstation);
  field(52, Bytes{});
  Put32(b, 60, flags);
  return b;
}

enum class Variant { kNtlmV2, kNtlmV1 };

struct Acceptor {
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
};

// One login through gss-ntlmssp; returns the acceptor's time in ns, or -1 if it refused.
double GssLogin(const Acceptor& acceptor, Variant variant, const char* password) {
  using Clock = std::chrono::steady_clock;
  OM_uint32 minor = 0;
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  const uint32_t flags = kUnicode | kRequestTarget | kNtlm | kAlwaysSign | kTargetInfo |
                         (variant == Variant::kNtlmV2 ? kExtendedSessionSecurity : 0);
  Bytes negotiate = Negotiate(flags);
  gss_buffer_desc in = {negotiate.size(), negotiate.data()};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  auto t0 = Clock::now();
  OM_uint32 major =
      gss_accept_sec_context(&minor, &ctx, acceptor.cred, &in, GSS_C_NO_CHANNEL_BINDINGS, nullptr,
                             nullptr, &out, nullptr, nullptr, nullptr);
  auto t1 = Clock::now();
  if (major != GSS_S_CONTINUE_NEEDED) {
    (void)std::fprintf(stderr, "NEGOTIATE: major 0x%x minor %u\n", major, minor);
    return -1;
  }
  ChallengeMessage challenge;
  const bool parsed =
      ParseChallenge(static_cast<const uint8_t*>(out.value), out.length, &challenge);
  gss_release_buffer(&minor, &out);
  if (!parsed) {
    (void)std::fprintf(stderr, "no CHALLENGE\n");
    return -1;
  }
  const Challenge client = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
  const Hash16 nt_hash = ntlm_client::NtHash(password);
  Bytes nt;
  Bytes lm;
  if (variant == Variant::kNtlmV2) {
    const Hash16 v2 = ntlm_client::NtowfV2(nt_hash, kUser, kDomain);
    uint64_t timestamp = TimestampOf(challenge.target_info);
    if (timestamp == 0) {
      timestamp = (static_cast<uint64_t>(time(nullptr)) + 11644473600ull) * 10000000ull;
    }
    const Bytes blob = ntlm_client::NtlmV2Blob(timestamp, client, challenge.target_info);
    nt = ntlm_client::NtlmV2Response(v2, challenge.server_challenge, blob);
    const auto lm24 = ntlm_client::LmV2Response(v2, challenge.server_challenge, client);
    lm.assign(lm24.begin(), lm24.end());
  } else {
    const auto r = ntlm_client::NtlmV1Response(nt_hash, challenge.server_challenge);
    nt.assign(r.begin(), r.end());
    lm = nt;
  }
  Bytes authenticate = Authenticate(challenge.flags, lm, nt);
  in = {authenticate.size(), authenticate.data()};
  auto t2 = Clock::now();
  major = gss_accept_sec_context(&minor, &ctx, acceptor.cred, &in, GSS_C_NO_CHANNEL_BINDINGS,
                                 nullptr, nullptr, &out, nullptr, nullptr, nullptr);
  gss_release_buffer(&minor, &out);
  gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
  auto t3 = Clock::now();
  if (major != GSS_S_COMPLETE) {
    if (std::getenv("GSS_BENCH_VERBOSE") != nullptr) {
      (void)std::fprintf(stderr, "AUTHENTICATE: major 0x%x minor 0x%x flags 0x%x\n", major, minor,
                         challenge.flags);
    }
    return -1;
  }
  return std::chrono::duration<double, std::nano>((t1 - t0) + (t3 - t2)).count();
}

// ns per login of the method for the same login, in the form that carries it: NTLMv2 with its
// target information in the extended form, NTLMv1 in the pre-extended form.
double MethodLogin(Variant variant, long logins, bool* accepted) {
  Login login;
  login.form = variant == Variant::kNtlmV2 ? Form::kExt : Form::kPreExt;
  login.kind = variant == Variant::kNtlmV2 ? Kind::kNtlmV2 : Kind::kNtlmV1;
  login.user = kUser;
  login.domain = kDomain;
  login.password = kPassword;
  login.lm_compatibility_level = 3;
  framework::Session s;
  s.message = ntlm_client::BuildRecord(login);
  framework::PasswordAnswer answer;
  answer.units = framework::UnitsFromUtf8(kPassword);
  s.passwords = {answer};
  s.record_calls = false;
  const auto& method = Method();
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < logins; ++i) {
    s.password_fetches = 0;
    (void)method.Run(s);
  }
  const auto t1 = std::chrono::steady_clock::now();
  *accepted = s.reply.has_value() && ntlm_client::ReadReply(login.form, *s.reply).status == 6;
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(logins);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  long logins = 2000;
  std::string table_path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--logins=", 0) == 0) {
      logins = std::max(1L, std::atol(a.c_str() + 9));
    } else if (a.rfind("--table=", 0) == 0) {
      table_path = a.substr(8);
    }
  }
  char user_file[] = "/tmp/gss-ntlmssp-users-XXXXXX";
  const int fd = mkstemp(user_file);
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  const std::string line = std::string("Domain:User:") + kPassword + "\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::perror("write");
    return 1;
  }
  close(fd);
  setenv("NTLM_USER_FILE", user_file, 1);

  Acceptor acceptor;
  OM_uint32 minor = 0;
  gss_OID_set_desc mechs = {1, &kNtlmsspOid};
  OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT,
                                     &acceptor.cred, nullptr, nullptr);
  if (major != GSS_S_COMPLETE) {
    (void)std::fprintf(stderr, "gss_acquire_cred: major 0x%x minor %u\n", major, minor);
    unlink(user_file);
    return 1;
  }

  std::string table =
      "| login | gss-ntlmssp acceptor us/login | method us/login | gss-ntlmssp / method |\n"
      "|---|---:|---:|---:|\n";
  int status = 0;
  for (Variant v : {Variant::kNtlmV2, Variant::kNtlmV1}) {
    const char* name = v == Variant::kNtlmV2 ? "NTLMv2" : "NTLMv1";
    // gss-ntlmssp reads its LM compatibility level for every context: at its default of 3 its
    // acceptor refuses NTLMv1; at 2 it takes it, as the method does at levels 0 to 4.
    setenv("LM_COMPAT_LEVEL", v == Variant::kNtlmV2 ? "3" : "2", 1);
    // Both sides must accept the right password and refuse a wrong one.
    if (GssLogin(acceptor, v, "Passw0rd") >= 0) {
      (void)std::fprintf(stderr, "%s: gss-ntlmssp accepted a wrong password\n", name);
      status = 1;
      continue;
    }
    std::vector<double> gss;
    for (long i = 0; i < logins; ++i) {
      const double ns = GssLogin(acceptor, v, kPassword);
      if (ns < 0) {
        (void)std::fprintf(stderr, "%s: gss-ntlmssp refused login %ld\n", name, i);
        status = 1;
        break;
      }
      gss.push_back(ns);
    }
    if (gss.empty()) {
      continue;
    }
    bool accepted = false;
    const double method_ns = MethodLogin(v, std::max(logins * 100, 100000L), &accepted);
    if (!accepted) {
      (void)std::fprintf(stderr, "%s: the method refused the login\n", name);
      status = 1;
      continue;
    }
    const double gss_ns = Median(gss);
    char row[256];
    (void)std::snprintf(row, sizeof row, "| %s | %.1f | %.2f | %.0f |\n", name, gss_ns / 1000,
                        method_ns / 1000, gss_ns / method_ns);
    table += row;
  }
  gss_release_cred(&minor, &acceptor.cred);
  unlink(user_file);
  table += "\ngss-ntlmssp: median of " + std::to_string(logins) +
           " logins (NEGOTIATE and AUTHENTICATE accepted, context released; building the tokens "
           "is not timed). Method: mean over one call of veskar per login.\n";
  (void)std::fputs(table.c_str(), stdout);
  if (!table_path.empty()) {
    FILE* f = std::fopen(table_path.c_str(), "w");
    if (f != nullptr) {
      (void)std::fputs(table.c_str(), f);
      (void)std::fclose(f);
    }
  }
  return status;
}
