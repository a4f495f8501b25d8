// The one place the host runs the method: one request record in, through a framework session
// answering every password fetch the same way, and the reply decoded. Every front end's login
// (the handshake's, the helper's MS-CHAP check, veskar-host's login, replay and demo) runs here.
#ifndef VESKAR_HOST_ACCEPTOR_LOGIN_RUNNER_H_
#define VESKAR_HOST_ACCEPTOR_LOGIN_RUNNER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/secret.h"
#include "framework.h"
#include "records.h"

namespace host::acceptor {

// What one run of the method gave back. It holds no password; the reply and its key are wiped
// with it.
struct MethodRun {
  int32_t veskar_result = 0;
  std::optional<int32_t> end_code;
  int fetches = 0;
  std::vector<std::string> trace_lines;  // when the run was traced
  // The bytes the method wrote, as they came.
  std::optional<Bytes> reply;
  // The reply decoded, when it is a record of the request's form (pre-extended or extended).
  bool replied = false;
  int32_t status = 0;
  int32_t error_code = 0;
  int32_t detail_code = 0;
  SecretArray<VESKAR_SESSION_KEY_SIZE> session_key;

  // Authenticated is what the method said: status 6 and End 0.
  bool Authenticated() const {
    return replied && status == LSM_STATUS_AUTHENTICATED && end_code == 0;
  }
};

// CopyCodes copies what the method answered (its return, the reply's codes, the End code, the
// password fetches) from one of the structs that carry it to another.
template <typename From, typename To>
void CopyCodes(const From& from, To& to) {
  to.veskar_result = from.veskar_result;
  to.status = from.status;
  to.error_code = from.error_code;
  to.detail_code = from.detail_code;
  to.end_code = from.end_code;
  to.fetches = from.fetches;
}

// RunMethodOnce runs the method once on `record`, every password fetch answered with `answer`
// (none: the fetches fail as the framework's switched-off password feature does). The session's
// copies of the record, the answer and the reply are wiped before it returns. May throw
// std::bad_alloc.
MethodRun RunMethodOnce(const framework::MethodLibrary& method, std::span<const uint8_t> record,
                        const std::optional<framework::PasswordAnswer>& answer, bool trace);

}  // namespace host::acceptor

#endif  // VESKAR_HOST_ACCEPTOR_LOGIN_RUNNER_H_
