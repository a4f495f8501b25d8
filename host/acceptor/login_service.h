// The seam between the handshake and the login: the handshake turns an AUTHENTICATE into a
// request record and asks a LoginService to run it, then does its own post-auth checks (the MIC,
// and SPNEGO's mechListMIC in the HTTP front end) and tells the service the final outcome. The
// handshake never touches the directory, the guard or the method; the service does, in this
// process (InProcessLoginService) or in another one behind a socket.
#ifndef VESKAR_HOST_ACCEPTOR_LOGIN_SERVICE_H_
#define VESKAR_HOST_ACCEPTOR_LOGIN_SERVICE_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acceptor/login_parts.h"
#include "base/password_source.h"
#include "base/secret.h"
#include "framework.h"
#include "records.h"

namespace host::acceptor {

// Consulted before a login runs the method and told its outcome afterwards (the guard against
// password guessing). Implementations are thread-safe.
class LoginGate {
 public:
  virtual ~LoginGate() = default;
  // Admit returns nullopt to let the login run, or the seconds after which the client may try
  // again.
  virtual std::optional<int> Admit(std::string_view user, std::string_view domain,
                                   std::string_view client) = 0;
  virtual void Record(std::string_view user, std::string_view domain, std::string_view client,
                      bool authenticated) = 0;
};

// One AUTHENTICATE, turned into an extended request record by the codec.
struct LoginRequest : LoginParticulars {
  SecretArray<sizeof(AuthRequest_Ext)> record;  // the request record (names inside it)
  // The record's form: extended (the handshake's), or pre-extended in the first
  // sizeof(AuthRequest_PreExt) bytes (the helper's MS-CHAP check).
  size_t record_size = sizeof(AuthRequest_Ext);
};

// What the service answers (login_parts.h), with the request's names and client, which Conclude
// counts the outcome for.
struct LoginResult : LoginReply {
  std::string lookup_user, lookup_domain, client;

  // MethodAccepted is what the method said: status 6 and End 0.
  bool MethodAccepted() const {
    return kind == Kind::kRan && replied && status == LSM_STATUS_AUTHENTICATED && end_code == 0;
  }
};
static_assert(kSessionKeySize == VESKAR_SESSION_KEY_SIZE);

// MarkUnavailable turns `result` into a kUnavailable one that says `what` (an exception's text),
// with its key wiped: the services' boundary for a failure while a login ran.
void MarkUnavailable(LoginResult& result, const char* what) noexcept;

class LoginService {
 public:
  virtual ~LoginService() = default;
  // Run applies the guard, looks the user up, runs the method once on the record and decodes the
  // reply. Never throws.
  virtual LoginResult Run(const LoginRequest& request) noexcept = 0;
  // Conclude gives the login's final outcome after the front end's post-auth checks: grace logins
  // are spent and the guard counts only here, so a login the MIC or mechListMIC refused counts as
  // a failure and spends no grace login. A login never concluded counts as a failure.
  virtual void Conclude(const LoginResult& result, bool authenticated,
                        std::string_view reason) noexcept = 0;
};

// The login service of this process: the directory (as a password source), the method library,
// and optionally the guard; grace logins are counted by the password source. A user who is not
// in the directory costs what a known user with a wrong password costs: the method runs on a
// throwaway password (fresh random letters), so the answer, the fetches and the time are those of
// a wrong password.
class InProcessLoginService final : public LoginService {
 public:
  InProcessLoginService(const PasswordSource& source, const framework::MethodLibrary& method,
                        LoginGate* gate = nullptr)
      : source_(source), method_(method), gate_(gate) {}

  LoginResult Run(const LoginRequest& request) noexcept override;
  void Conclude(const LoginResult& result, bool authenticated,
                std::string_view reason) noexcept override;

 private:
  const PasswordSource& source_;
  const framework::MethodLibrary& method_;
  LoginGate* const gate_;
  std::atomic<uint64_t> next_ticket_{1};
};

}  // namespace host::acceptor

#endif  // VESKAR_HOST_ACCEPTOR_LOGIN_SERVICE_H_
