// The login service of the front ends that ask veskar-authd (veskar-ntlm-auth, serve): the daemon
// owns the directory, the guard and the grace logins; this side holds no password. One connection,
// opened on first use and kept, carries one frame at a time and waits at most a timeout for each
// answer. A connection the daemon closed while idle (it restarted) is opened again once; every
// other failure is a result of kind kUnavailable whose error names the socket, which a front end
// answers BH or 503: it never accepts without the daemon.
#ifndef VESKAR_HOST_ACCEPTOR_DAEMON_LOGIN_SERVICE_H_
#define VESKAR_HOST_ACCEPTOR_DAEMON_LOGIN_SERVICE_H_

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "acceptor/daemon_protocol.h"
#include "acceptor/login_service.h"

namespace host::acceptor {

inline constexpr char kDefaultSocketPath[] = "/run/veskar/authd.sock";
// Where a front end finds the socket without --socket: the file the environment variable
// VESKAR_AUTHD_SOCKET names (for servers that run the helper by a bare path, as Dovecot does),
// else kDefaultSocketPath.
inline constexpr char kSocketEnvironment[] = "VESKAR_AUTHD_SOCKET";
std::string DefaultSocketPath();

// Client speaks the protocol on one connection.
class Client {
 public:
  explicit Client(std::string socket_path,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  const std::string& socket_path() const { return path_; }

  // Login sends one Login and returns the daemon's Answer. Thread-safe (one exchange at a time).
  AnswerMessage Login(const LoginMessage& message) noexcept;
  // Conclude sends the final outcome of a login; false with `error` when the daemon did not
  // take it.
  bool Conclude(const ConcludeMessage& message, std::string* error) noexcept;
  // Info asks for the directory's domain; nullopt with `error` when the daemon does not answer.
  std::optional<InfoMessage> Info(std::string* error) noexcept;

 private:
  bool Connect(std::string* error);
  void Close();
  // Exchange writes `frame` and reads the answer of type `expected` into `body`.
  bool Exchange(const Frame& frame, MessageType expected, Frame* body, std::string* error);
  bool ExchangeOnce(const Frame& frame, MessageType expected, Frame* body, std::string* error,
                    bool* sent_nothing);

  const std::string path_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  int fd_ = -1;
};

// DaemonLoginService runs each login in veskar-authd.
class DaemonLoginService final : public LoginService {
 public:
  // `front_end` names this program in the daemon's log ("ntlm-auth", "serve").
  DaemonLoginService(std::string socket_path, std::string front_end,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : client_(std::move(socket_path), timeout), front_end_(std::move(front_end)) {}

  const std::string& socket_path() const { return client_.socket_path(); }
  // DirectoryDomain is the daemon's directory's domain (for the CHALLENGE's TargetName).
  std::optional<std::string> DirectoryDomain(std::string* error) noexcept;

  LoginResult Run(const LoginRequest& request) noexcept override;
  // Conclude tells the daemon the outcome of a login the method accepted (the daemon concluded
  // every other one itself). When the daemon cannot be told, it counts the login as a failure.
  void Conclude(const LoginResult& result, bool authenticated,
                std::string_view reason) noexcept override;

 private:
  Client client_;
  const std::string front_end_;
};

}  // namespace host::acceptor

#endif  // VESKAR_HOST_ACCEPTOR_DAEMON_LOGIN_SERVICE_H_
