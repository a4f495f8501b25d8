// The same NTLMv2 and NTLMv1 logins verified two ways in one run: by gss-ntlmssp's acceptor through
// GSSAPI (gss_accept_sec_context with the NTLMSSP mechanism, its user file named by NTLM_USER_FILE)
// and by the method in the real libveskar.so with the stand-ins in process. For gss-ntlmssp a
// login is the acceptor's two steps (NEGOTIATE in, CHALLENGE out; AUTHENTICATE in) and the
// release of its context; the client's side (the acceptor codec's client messages with the
// independent NTLM client's responses, from the server challenge and target information of the
// CHALLENGE) is not timed. For the method a login is one call of `veskar`.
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
#include <span>
#include <string>
#include <vector>

#include "framework.h"
#include "method_library.h"
#include "ntlm_client.h"
#include "ntlmssp_tokens.h"

namespace {

using ntlm_client::Bytes;
using ntlm_client::Challenge;
using ntlm_client::Form;
using ntlm_client::Hash16;
using ntlm_client::Kind;
using ntlm_client::Login;
using ntlmssp_tokens::Authenticate;
using ntlmssp_tokens::ChallengeMessage;
using ntlmssp_tokens::Negotiate;
using ntlmssp_tokens::ParseChallenge;
namespace ns = host::ntlmssp;

constexpr const char* kPassword = "Password";
constexpr const char16_t* kUser = u"User";
constexpr const char16_t* kDomain = u"Domain";

gss_OID_desc kNtlmsspOid = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

enum class Variant { kNtlmV2, kNtlmV1 };

struct Acceptor {
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
};

// One login through gss-ntlmssp; returns the acceptor's time in ns, or -1 if it refused.
double GssLogin(const Acceptor& acceptor, Variant variant, const char* password) {
  using Clock = std::chrono::steady_clock;
  OM_uint32 minor = 0;
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  const uint32_t flags = ns::kNegotiateUnicode | ns::kRequestTarget | ns::kNegotiateNtlm |
                         ns::kNegotiateAlwaysSign | ns::kNegotiateTargetInfo |
                         (variant == Variant::kNtlmV2 ? ns::kNegotiateExtendedSessionSecurity : 0);
  host::Bytes negotiate = Negotiate(flags);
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
  const bool parsed = ParseChallenge(
      std::span<const uint8_t>(static_cast<const uint8_t*>(out.value), out.length), &challenge);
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
    const Bytes blob = ntlm_client::NtlmV2Blob(challenge.timestamp, client, challenge.target_info);
    nt = ntlm_client::NtlmV2Response(v2, challenge.server_challenge, blob);
    const auto lm24 = ntlm_client::LmV2Response(v2, challenge.server_challenge, client);
    lm.assign(lm24.begin(), lm24.end());
  } else {
    const auto r = ntlm_client::NtlmV1Response(nt_hash, challenge.server_challenge);
    nt.assign(r.begin(), r.end());
    lm = nt;
  }
  host::Bytes authenticate = Authenticate(challenge.flags, lm, nt, kDomain, kUser);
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
