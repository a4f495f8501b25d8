// Whole logins for the tests: a client's login with distinctive arriving fields, and the
// framework session that serves its record with one directory password.
#ifndef VESKAR_TESTS_SUPPORT_LOGINS_H_
#define VESKAR_TESTS_SUPPORT_LOGINS_H_

#include <cstdint>
#include <string>

#include "framework.h"
#include "ntlm_client.h"

namespace testing_support {

// What a request carries in its result fields before the method writes them: values no outcome
// produces, so that a field left untouched shows.
inline constexpr int32_t kArrivedError = 0x11111111;
inline constexpr int32_t kArrivedDetail = 0x22222222;
inline constexpr uint8_t kArrivedKeyByte = 0xAB;

// LoginWith returns the login of `kind` in `form` at `level`, with the arriving result fields.
inline ntlm_client::Login LoginWith(ntlm_client::Form form, ntlm_client::Kind kind, int32_t level) {
  ntlm_client::Login login;
  login.form = form;
  login.kind = kind;
  login.lm_compatibility_level = level;
  login.error_code = kArrivedError;
  login.detail_code = kArrivedDetail;
  login.session_key.fill(kArrivedKeyByte);
  return login;
}

// SessionFor returns the session that reads `record` and answers every password fetch with
// `directory_password` (UTF-8).
inline framework::Session SessionFor(const ntlm_client::Bytes& record,
                                     const std::string& directory_password, bool trace = false) {
  framework::Session s;
  s.message = record;
  framework::PasswordAnswer answer;
  answer.units = framework::UnitsFromUtf8(directory_password);
  s.passwords = {answer};
  s.trace_enabled = trace;
  return s;
}

}  // namespace testing_support

#endif  // VESKAR_TESTS_SUPPORT_LOGINS_H_
