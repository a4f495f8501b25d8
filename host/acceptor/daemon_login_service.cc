/*
 * Carries logins, their outcomes and domain queries to veskar-authd as request and answer frames
 * over one Unix stream socket. DaemonLoginService turns requests into messages for Client, whose
 * Login, Conclude and Info take the mutex, encode, call Exchange and decode the body that comes
 * back. Exchange connects when no socket is open, runs ExchangeOnce and decides whether a failed
 * try may be repeated. Frames hold no request number, so an answer belongs to a request only by
 * its place in the stream; hence the lock spans the whole exchange.
 */
#include "acceptor/daemon_login_service.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

namespace host::acceptor {
namespace {

using Clock = std::chrono::steady_clock;

// WaitFor waits until `fd` is ready for `events` or the deadline passes.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is worked out afresh on each pass, so a poll cut short by a signal does not
    // extend the wait. The cast drops fractions: 0.9 ms left becomes 0 and counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return false;
    }
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    // Also true for POLLERR and POLLHUP, which poll reports unasked; the caller's next send or
    // recv then meets the actual error.
    if (n > 0) {
      return true;
    }
    if (n < 0 && errno != EINTR) {
      return false;
    }
  }
}

}  // namespace

std::string DefaultSocketPath() {
  const char* path = std::getenv(kSocketEnvironment);
  return path != nullptr && path[0] != '\0' ? std::string(path) : std::string(kDefaultSocketPath);
}

Client::Client(std::string socket_path, std::chrono::milliseconds timeout)
    : path_(std::move(socket_path)), timeout_(timeout) {}

Client::~Client() {
  // Runs without the mutex, so no other thread may still be in a call on this client.
  Close();
}

void Client::Close() {
  if (fd_ >= 0) {
    (void)close(fd_);
    // A negative descriptor tells Exchange to connect again and makes a second Close do nothing.
    fd_ = -1;
  }
}

// Overwrites fd_, so it must be called with no socket open, as Exchange does. On failure fd_ is
// negative.
bool Client::Connect(std::string* error) {
  sockaddr_un addr{};
  // A path that fills sun_path is refused too, because the zeroed address must keep one byte after
  // the copy as the terminating NUL. With the 108 bytes Linux gives sun_path, 107 is the longest
  // path.
  if (path_.empty() || path_.size() >= sizeof addr.sun_path) {
    *error = "the socket path " + path_ + " is empty or too long";
    return false;
  }
  // Non-blocking, so that waiting happens in WaitFor, under a deadline, and not inside send or
  // recv.
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return false;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    bool connected = false;
    if (e == EAGAIN || e == EINPROGRESS) {
      // The daemon's backlog is full (or it is starting under socket activation): wait a little.
      connected = WaitFor(fd_, POLLOUT, Clock::now() + timeout_);
      int so_error = 0;
      socklen_t size = sizeof so_error;
      connected = connected && getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &size) == 0 &&
                  so_error == 0;
    }
    if (!connected) {
      *error = "cannot connect to veskar-authd at " + path_ + ": " + std::strerror(e);
      Close();
      return false;
    }
  }
  return true;
}

bool Client::ExchangeOnce(const Frame& frame, MessageType expected, Frame* body, std::string* error,
                          bool* sent_nothing) {
  // One deadline covers both sending and reading: with a timeout of 10 s, a send that takes 4 s
  // leaves 6 s for the answer.
  const Clock::time_point deadline = Clock::now() + timeout_;
  *sent_nothing = true;
  size_t done = 0;
  while (done < frame.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE would by default
    // end the process. send may take only part of the frame, hence the loop.
    const ssize_t n = send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      *sent_nothing = false;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR) && WaitFor(fd_, POLLOUT, deadline)) {
      continue;
    }
    *error = "veskar-authd at " + path_ +
             " took no request: " + (n < 0 ? std::strerror(errno) : "closed");
    return false;
  }
  // One frame back: the header, then the body it announces.
  auto read_exactly = [&](uint8_t* out, size_t size, bool* got_nothing) {
    size_t have = 0;
    while (have < size) {
      const ssize_t n = recv(fd_, out + have, size - have, 0);
      if (n > 0) {
        have += static_cast<size_t>(n);
        continue;
      }
      // A return of 0 means the peer closed and leaves errno stale, so errno is looked at only
      // when n is negative.
      if (n < 0 && (errno == EAGAIN || errno == EINTR) && WaitFor(fd_, POLLIN, deadline)) {
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        *error = "veskar-authd at " + path_ + " did not answer within " +
                 std::to_string(timeout_.count()) + " ms";
      } else {
        *error = "veskar-authd at " + path_ + " closed the connection without an answer";
      }
      if (got_nothing) {
        *got_nothing = have == 0;
      }
      return false;
    }
    return true;
  };
  uint8_t header_bytes[kHeaderSize];
  bool got_nothing = false;
  if (!read_exactly(header_bytes, sizeof header_bytes, &got_nothing)) {
    return false;
  }
  std::string why;
  const std::optional<Header> header = ParseHeader(header_bytes, &why);
  if (!header || header->type != expected) {
    *error = "veskar-authd at " + path_ + " answered with a bad frame: " +
             (header ? std::string("an unexpected message type") : why);
    return false;
  }
  // ParseHeader has already held the length to the maximum of its type, so this allocation is
  // bounded. With a length of 0 the read below succeeds at once.
  body->assign(header->length, 0);
  return read_exactly(body->data(), body->size(), nullptr);
}

bool Client::Exchange(const Frame& frame, MessageType expected, Frame* body, std::string* error) {
  const bool was_open = fd_ >= 0;
  if (!was_open && !Connect(error)) {
    return false;
  }
  bool sent_nothing = false;
  if (ExchangeOnce(frame, expected, body, error, &sent_nothing)) {
    return true;
  }
  // After a failed try an answer, or the rest of one, may still arrive; on a kept socket the next
  // request would read it as its own.
  Close();
  // A kept connection the daemon closed while it was idle (a restart) is opened once more: the
  // request never reached a daemon that could run it.
  if (!was_open || !sent_nothing || !Connect(error)) {
    return false;
  }
  if (ExchangeOnce(frame, expected, body, error, &sent_nothing)) {
    return true;
  }
  Close();
  return false;
}

AnswerMessage Client::Login(const LoginMessage& message) noexcept {
  try {
    // Exchange, Connect and Close rely on this lock and do not take it themselves; std::mutex is
    // not recursive.
    const std::lock_guard<std::mutex> lock(mu_);
    Frame body;
    std::string error;
    if (Exchange(Encode(message), MessageType::kAnswer, &body, &error)) {
      if (std::optional<AnswerMessage> answer = DecodeAnswer(body, &error)) {
        return std::move(*answer);
      }
      error = "veskar-authd at " + path_ + " answered with a bad frame: " + error;
      // A body that cannot be decoded costs the connection, although the whole frame was read; the
      // next call opens a new one.
      Close();
    }
    AnswerMessage failed;
    failed.kind = AnswerMessage::Kind::kUnavailable;
    failed.error = error;
    return failed;
  } catch (const std::exception& e) {
    AnswerMessage failed;
    failed.kind = AnswerMessage::Kind::kUnavailable;
    failed.error = "veskar-authd at " + path_ + ": " + e.what();
    return failed;
  }
}

bool Client::Conclude(const ConcludeMessage& message, std::string* error) noexcept {
  try {
    const std::lock_guard<std::mutex> lock(mu_);
    Frame body;
    if (!Exchange(Encode(message), MessageType::kConcluded, &body, error)) {
      return false;
    }
    const std::optional<ConcludedMessage> done = DecodeConcluded(body, error);
    if (!done) {
      Close();
      return false;
    }
    if (!done->known) {
      *error = "veskar-authd at " + path_ + " did not know the login (it may have restarted)";
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

std::optional<InfoMessage> Client::Info(std::string* error) noexcept {
  try {
    const std::lock_guard<std::mutex> lock(mu_);
    Frame body;
    if (!Exchange(EncodeInfoRequest(), MessageType::kInfo, &body, error)) {
      return std::nullopt;
    }
    std::optional<InfoMessage> info = DecodeInfo(body, error);
    if (!info) {
      Close();
    }
    return info;
  } catch (const std::exception& e) {
    *error = e.what();
    return std::nullopt;
  }
}

std::optional<std::string> DaemonLoginService::DirectoryDomain(std::string* error) noexcept {
  std::optional<InfoMessage> info = client_.Info(error);
  if (!info) {
    return std::nullopt;
  }
  // An empty domain is still a value; nullopt means that no usable answer came.
  return std::move(info->domain);
}

LoginResult DaemonLoginService::Run(const LoginRequest& request) noexcept {
  LoginResult result;
  try {
    result.lookup_user = request.lookup_user;
    result.lookup_domain = request.lookup_domain;
    result.client = request.client;
    LoginMessage message;
    static_cast<LoginParticulars&>(message) = request;
    if (message.front_end.empty()) {
      message.front_end = front_end_;
    }
    // record_size says how much of the buffer is in use; taking the smaller number keeps the copy
    // inside the buffer if it claims more.
    const size_t size = std::min(request.record_size, request.record.size());
    message.record.assign(request.record.data(), request.record.data() + size);
    AnswerMessage answer = client_.Login(message);
    // Client::Login reports an unreachable daemon as an answer of kind kUnavailable, so that case
    // passes here too; MarkUnavailable below is for exceptions.
    static_cast<LoginReply&>(result) = std::move(answer);
  } catch (const std::exception& e) {
    MarkUnavailable(result, e.what());
  }
  return result;
}

void DaemonLoginService::Conclude(const LoginResult& result, bool authenticated,
                                  std::string_view reason) noexcept {
  if (result.kind != LoginResult::Kind::kRan || result.ticket == 0) {
    return;  // the daemon refused it, or concluded it itself (the method refused)
  }
  try {
    ConcludeMessage message;
    message.ticket = result.ticket;
    message.authenticated = authenticated;
    message.reason = std::string(reason);
    std::string error;
    (void)client_.Conclude(message, &error);  // untold, the daemon counts a failure
  } catch (...) {  // NOLINT(bugprone-empty-catch): untold, the daemon counts a failure
  }
}

}  // namespace host::acceptor
