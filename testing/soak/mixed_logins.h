// A generator of mixed logins for the concurrency test and the soak: every response kind in both
// record forms, levels from -1 to 5, right and wrong passwords, responses keyed by the NT or the
// LM hash, directory passwords from ASCII to characters beyond U+FFFF. Their verdicts come from
// the oracle (testing/oracle).
#ifndef VESKAR_TESTING_SOAK_MIXED_LOGINS_H_
#define VESKAR_TESTING_SOAK_MIXED_LOGINS_H_

#include <cstdint>
#include <random>
#include <string>

#include "framework.h"
#include "ntlm_client.h"

namespace mixed_logins {

struct MixedLogin {
  ntlm_client::Login login;
  std::string directory_password;  // what the framework hands out, UTF-8
  bool right;                      // the client used the directory password
};

inline constexpr const char* kDirectoryPasswords[] = {
    "Password",
    "",
    "pässwörd-Ünïcode",
    "пароль123",
    "密码口令",
    "sm\xF0\x9F\x98\x80le",
    "a rather long directory password, longer than fourteen bytes",
};

inline constexpr ntlm_client::Kind kKinds[] = {
    ntlm_client::Kind::kLm,     ntlm_client::Kind::kNtlmV1, ntlm_client::Kind::kNtlm2Session,
    ntlm_client::Kind::kNtlmV2, ntlm_client::Kind::kLmV2,   ntlm_client::Kind::kPreNtLmHash,
};

// Next draws one login.
inline MixedLogin Next(std::mt19937& rng) {
  auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  MixedLogin m;
  ntlm_client::Login& l = m.login;
  m.directory_password = kDirectoryPasswords[pick(std::size(kDirectoryPasswords))];
  m.right = pick(2) == 0;
  l.password = m.right ? m.directory_password : "!" + m.directory_password;
  l.form = pick(2) == 0 ? ntlm_client::Form::kPreExt : ntlm_client::Form::kExt;
  l.kind = kKinds[pick(std::size(kKinds))];
  if (l.kind == ntlm_client::Kind::kNtlm2Session) {
    l.form = ntlm_client::Form::kExt;
  }
  l.lm_compatibility_level = static_cast<int32_t>(pick(7)) - 1;
  using ntlm_client::KeySource;
  const bool v2 = l.kind == ntlm_client::Kind::kNtlmV2 || l.kind == ntlm_client::Kind::kLmV2;
  if (v2 || l.kind == ntlm_client::Kind::kNtlmV1) {
    l.key = pick(4) == 0 ? KeySource::kLmHash : KeySource::kNtHash;
  }
  static constexpr const char16_t* kUsers[] = {u"User", u"alice", u"Ärger", u"x"};
  l.user = kUsers[pick(std::size(kUsers))];
  l.domain = pick(2) == 0 ? u"Domain" : u"";
  for (auto& b : l.server_challenge) {
    b = static_cast<uint8_t>(rng());
  }
  for (auto& b : l.client_challenge) {
    b = static_cast<uint8_t>(rng());
  }
  l.timestamp = rng();
  l.error_code = 0x11111111;
  l.detail_code = 0x22222222;
  l.session_key.fill(0xAB);
  return m;
}

// SessionOf returns the framework session that serves `m`.
inline framework::Session SessionOf(const MixedLogin& m) {
  framework::Session s;
  s.message = ntlm_client::BuildRecord(m.login);
  framework::PasswordAnswer answer;
  answer.units = framework::UnitsFromUtf8(m.directory_password);
  s.passwords = {answer};
  return s;
}

}  // namespace mixed_logins

#endif  // VESKAR_TESTING_SOAK_MIXED_LOGINS_H_
