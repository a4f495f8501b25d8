// The front ends' side of the veskar-authd socket: one connection, opened on first use and kept,
// carrying one frame at a time and waiting at most a timeout for each answer. A connection the
// daemon closed while idle (it restarted) is opened again once; every other failure is an answer
// of kind kUnavailable whose error names the socket.
#ifndef VESKAR_HOST_AUTHD_CLIENT_H_
#define VESKAR_HOST_AUTHD_CLIENT_H_

#include <chrono>
#include <mutex>
#include <string>

#include "authd/protocol.h"

namespace host::authd {

inline constexpr char kDefaultSocketPath[] = "/run/veskar/authd.sock";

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

}  // namespace host::authd

#endif  // VESKAR_HOST_AUTHD_CLIENT_H_
