// What a login service is told about a login besides its record, and what it answers: one struct
// each for the service in this process (login_service.h) and for veskar-authd's Login and Answer
// messages (daemon_protocol.h), so that a field added to either reaches the other side by both
// ways.
#ifndef VESKAR_HOST_ACCEPTOR_LOGIN_PARTS_H_
#define VESKAR_HOST_ACCEPTOR_LOGIN_PARTS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/secret.h"

namespace host::acceptor {

inline constexpr size_t kSessionKeySize = 32;

// Who asks for which account.
struct LoginParticulars {
  std::string lookup_user;  // the split names the directory is asked for
  std::string lookup_domain;
  std::string front_end;  // "serve", "ntlm-auth", ... (logs)
  std::string client;     // the client's address, "ip:port" or "[v6]:port", or a name (guard, logs)
  bool trace = false;     // run the method with tracing on and return its lines
};

// Carries no password, hash or response.
struct LoginReply {
  // The values are the Answer message's on the wire.
  enum class Kind : uint8_t { kRan = 0, kThrottled = 1, kUnavailable = 2 };
  Kind kind = Kind::kUnavailable;
  std::optional<int32_t> retry_after;  // kThrottled: the seconds before the client may try again
  std::string error;                   // kUnavailable: why
  bool found = false;                  // the user is in the directory
  std::string account_user;            // the directory's spelling
  std::string account_domain;
  int32_t veskar_result = 0;
  bool replied = false;  // the method wrote a record of the request's form
  int32_t status = 0;
  int32_t error_code = 0;
  int32_t detail_code = 0;
  std::optional<int32_t> end_code;
  int32_t fetches = 0;
  SecretArray<kSessionKeySize> session_key;  // the reply's sessionKey
  std::vector<std::string> trace_lines;
  uint64_t ticket = 0;  // names this login in Conclude
};

}  // namespace host::acceptor

#endif  // VESKAR_HOST_ACCEPTOR_LOGIN_PARTS_H_
