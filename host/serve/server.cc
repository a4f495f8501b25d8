#include "serve/server.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/basic_signal_set.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/status.hpp>
#include <csignal>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/address.h"
#include "wipe.h"

namespace host::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
// Each io thread runs an io_context of its own, and each connection lives on one of them: its
// handlers run on that one thread, one after another, with no strand. The socket and timers name
// the io_context's executor by its concrete type: the type-erased any_io_executor allocates when
// it is rebound inside Asio's noexcept paths, and a failed allocation there ends the process.
using IoExecutor = net::io_context::executor_type;
using Socket = tcp::socket::rebind_executor<IoExecutor>::other;
using Timer = net::basic_waitable_timer<Clock, net::wait_traits<Clock>, IoExecutor>;
using Acceptor = net::basic_socket_acceptor<tcp, IoExecutor>;
using RetryTimer = net::basic_waitable_timer<Clock, net::wait_traits<Clock>, IoExecutor>;
using Signals = net::basic_signal_set<IoExecutor>;

namespace {

// TlsLayer carries a TLS stream over a connection's socket, which the connection keeps and uses
// itself as well (waiting for the first bytes, shutting down, closing).
class TlsLayer {
 public:
  using executor_type = IoExecutor;
  using lowest_layer_type = TlsLayer;  // ssl::stream takes its executor from here

  explicit TlsLayer(Socket& socket) : socket_(&socket) {}
  executor_type get_executor() noexcept { return socket_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  template <typename Buffers, typename Done>
  auto async_read_some(const Buffers& buffers, Done&& done) {
    return socket_->async_read_some(buffers, std::forward<Done>(done));
  }
  template <typename Buffers, typename Done>
  auto async_write_some(const Buffers& buffers, Done&& done) {
    return socket_->async_write_some(buffers, std::forward<Done>(done));
  }

 private:
  Socket* socket_;
};
using TlsStream = net::ssl::stream<TlsLayer>;

constexpr auto kLingerTime = std::chrono::seconds(2);  // reading what follows a final answer
constexpr size_t kLingerBytes = 1024 * 1024;
constexpr size_t kLingerChunk = 4096;
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);  // after EMFILE and the like
// Memory freed by closed connections goes back to the system once this many fewer are open than
// at the peak since the last return; checked once a second.
constexpr size_t kTrimAfterClosed = 256;
constexpr auto kTrimCheck = std::chrono::seconds(1);

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

// Headers the server writes itself.
bool OwnHeader(std::string_view name) {
  return EqualsIgnoringCase(name, "Content-Length") || EqualsIgnoringCase(name, "Connection") ||
         EqualsIgnoringCase(name, "Transfer-Encoding") || EqualsIgnoringCase(name, "Content-Type");
}

HttpAnswer Plain(int status, std::string body) {
  HttpAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.close = true;
  return answer;
}

// AddressOf names the key the client's address is counted under, as the guard counts logins: an
// IPv4 address as written, an IPv4-mapped IPv6 address as its IPv4 one, any other IPv6 address as
// its /64 prefix (one host or site is given a /64 and may connect from any address in it). Empty
// when the socket has no peer.
std::string AddressOf(const Socket& socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) {
    return "";
  }
  return AddressKey(peer.address().to_string()).value_or("");
}

std::string PeerName(const Socket& socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) {
    return "?";
  }
  const std::string address = peer.address().to_string();
  return (peer.address().is_v6() ? "[" + address + "]" : address) + ":" +
         std::to_string(peer.port());
}

// PendingAccept rides in the accept's handler and clears accepting_ if Asio destroys the handler
// without calling it: an allocation that fails while Asio completes the accept (registering the
// new socket) throws out of run() before OnAccept, and RunLoop must then start the next accept.
class PendingAccept {
 public:
  explicit PendingAccept(std::atomic<bool>& accepting) : accepting_(&accepting) {}
  PendingAccept(PendingAccept&& other) noexcept
      : accepting_(std::exchange(other.accepting_, nullptr)) {}
  PendingAccept(const PendingAccept&) = delete;
  PendingAccept& operator=(const PendingAccept&) = delete;
  PendingAccept& operator=(PendingAccept&&) = delete;
  ~PendingAccept() {
    if (accepting_ != nullptr) {
      accepting_->store(false);
    }
  }
  void Release() { accepting_ = nullptr; }

 private:
  std::atomic<bool>* accepting_;
};

}  // namespace

std::string_view ReasonPhrase(int status) {
  if (status < 100 || status > 999) {
    return "Unknown";
  }
  const beast::string_view phrase =
      beast::http::obsolete_reason(static_cast<beast::http::status>(status));
  if (phrase.empty() || phrase.front() == '<') {
    return "Unknown";
  }
  return {phrase.data(), phrase.size()};
}

std::string SerializeAnswer(const HttpAnswer& answer, bool head, bool close) {
  const int status = answer.status >= 200 && answer.status <= 599 ? answer.status : 500;
  std::string out;
  out.reserve(160 + answer.body.size() + answer.headers.size() * 64);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += ReasonPhrase(status);
  out += "\r\n";
  for (const auto& [name, value] : answer.headers) {
    if (name.empty() || HasControl(name) || name.find(':') != std::string::npos ||
        HasControl(value) || OwnHeader(name)) {
      continue;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!HasControl(answer.content_type) && !answer.content_type.empty()) {
    out += "Content-Type: ";
    out += answer.content_type;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(answer.body.size());
  out += "\r\n";
  if (close) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  if (!head) {
    out += answer.body;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

class Server::Impl {
 public:
  Impl(ServerOptions options, Handler handler, LogLine log)
      : options_(std::move(options)),
        handler_(std::move(handler)),
        log_(std::move(log)),
        contexts_(MakeContexts(options_.threads)),
        acceptor_(contexts_.front()->get_executor()),
        accept_retry_(contexts_.front()->get_executor()),
        trim_timer_(contexts_.front()->get_executor()) {
    for (const std::unique_ptr<net::io_context>& context : contexts_) {
      // An io thread whose context has no connection yet waits for one.
      work_.emplace_back(context->get_executor());
    }
  }

  ~Impl() {
    for (const std::unique_ptr<net::io_context>& context : contexts_) {
      context->stop();
    }
    // Connections still queued in the io contexts are destroyed with them, after these two.
    beast::error_code ec;
    acceptor_.close(ec);
  }

  bool Listen(std::string* error);
  int Run(bool stop_on_signals);
  void Stop() {
    net::post(*contexts_.front(), [this] {
      beast::error_code ec;
      {
        const std::lock_guard<std::mutex> lock(acceptor_mu_);
        acceptor_.close(ec);
      }
      if (signals_) {
        signals_->cancel(ec);
      }
      if (hangup_) {
        hangup_->cancel(ec);
      }
      trim_timer_.cancel();
      for (const std::unique_ptr<net::io_context>& context : contexts_) {
        context->stop();
      }
    });
  }

  // TakeAddress counts a connection from `address` and returns true, or returns false when that
  // address already holds its limit (then nothing is counted).
  bool TakeAddress(const std::string& address) {
    if (options_.max_connections_per_address == 0 || address.empty()) {
      return true;
    }
    const std::lock_guard<std::mutex> lock(addresses_mu_);
    size_t& held = addresses_[address];
    if (held >= options_.max_connections_per_address) {
      return false;
    }
    ++held;
    return true;
  }

  void ReleaseAddress(const std::string& address) noexcept {
    if (options_.max_connections_per_address == 0 || address.empty()) {
      return;
    }
    const std::lock_guard<std::mutex> lock(addresses_mu_);
    const auto it = addresses_.find(address);
    if (it != addresses_.end() && --it->second == 0) {
      addresses_.erase(it);
    }
  }

  void Log(std::string_view peer, std::string_view text) const noexcept {
    if (!log_) {
      return;
    }
    try {
      log_(peer, text);
    } catch (...) {  // a log line that cannot be written is dropped
    }
  }

  const ServerOptions options_;
  const Handler handler_;
  const LogLine log_;
  std::atomic<size_t> open_{0};  // connections served
  std::atomic<size_t> busy_{0};  // connections being answered 503
  std::atomic<size_t> peak_{0};  // the most open since memory was last returned
  uint16_t port_ = 0;
  std::mutex addresses_mu_;
  std::unordered_map<std::string, size_t> addresses_;  // open connections per client address
  std::atomic<bool> accepting_{false};
  // One io_context per io thread, each run by its thread alone. Declared after what the
  // connections use: their destructors destroy the queued connections.
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::vector<net::executor_work_guard<IoExecutor>> work_;
  std::atomic<size_t> running_{1};  // the contexts that have a thread: the first so many
  // The one listening socket lives on the first context, with the timers and signals, and hands
  // the connections it accepts to the running contexts in turn. It is used from every io thread
  // (the accept's handler, Stop, an io thread that caught an exception) and is not safe for
  // concurrent use: acceptor_mu_ guards every call.
  std::mutex acceptor_mu_;
  Acceptor acceptor_;
  size_t next_context_ = 0;  // the context of the next accepted connection; under acceptor_mu_
  RetryTimer accept_retry_;
  RetryTimer trim_timer_;
  std::unique_ptr<Signals> signals_;
  std::unique_ptr<Signals> hangup_;  // SIGHUP, when options_.on_hangup is set
  int signal_ = 0;

 private:
  static std::vector<std::unique_ptr<net::io_context>> MakeContexts(size_t threads) {
    std::vector<std::unique_ptr<net::io_context>> contexts;
    for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
      contexts.push_back(std::make_unique<net::io_context>(1));  // one thread runs it
    }
    return contexts;
  }
  bool AcceptorOpen() {
    const std::lock_guard<std::mutex> lock(acceptor_mu_);
    return acceptor_.is_open();
  }
  void Accept();
  void OnAccept(beast::error_code ec, Socket socket);
  void AwaitHangup();
  void RunLoop(net::io_context& context) noexcept;
  void TrimLater();
};

// One connection: reads a request, answers it, reads the next.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `address` is the client's address, counted by the server for this connection (empty when
  // not counted); `busy` says why it is answered 503 at once (nullptr: it is served).
  Connection(Server::Impl& server, Socket socket, std::string peer, std::string address,
             const char* busy)
      : server_(server),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        peer_(std::move(peer)),
        address_(std::move(address)),
        reader_(server.options_.limits),
        busy_(busy != nullptr),
        busy_reason_(busy),
        connection_deadline_(Clock::now() + server.options_.connection_timeout) {
    if (server_.options_.tls != nullptr) {
      tls_credentials_ = server_.options_.tls->Current();
      if (!tls_credentials_) {
        throw std::runtime_error("no TLS credentials");
      }
    }
    (busy_ ? server_.busy_ : server_.open_).fetch_add(1);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    (busy_ ? server_.busy_ : server_.open_).fetch_sub(1);
    server_.ReleaseAddress(address_);
    if (!out_.empty()) {
      SecureWipe(out_.data(), out_.size());
    }
  }

  void Start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->Guarded([&self] {
        if (self->tls_credentials_) {
          self->Handshake();
        } else {
          self->Begin();
        }
      });
    });
  }

 private:
  void Begin() {
    if (busy_) {
      server_.Log(peer_, std::string("outcome busy reason \"") + busy_reason_ + "\"");
      Write(Plain(503, "busy\n"), false, true);
    } else {
      Read();
    }
  }

  // Handshake runs the TLS handshake under the first request's deadline, which goes on running
  // until that request is answered. The TLS session (tens of KiB of buffers) is made once the
  // client's first bytes arrive, so that a connection that sends nothing costs what it costs over
  // plain HTTP.
  void Handshake() {
    StartRequestClock();
    SetDeadline(Deadline(request_deadline_));
    socket_.async_wait(Socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->Guarded([&] {
        if (ec) {
          self->CloseNow();
          return;
        }
        self->tls_ =
            std::make_unique<TlsStream>(TlsLayer(self->socket_), self->tls_credentials_->context);
        self->StartTls();
      });
    });
  }

  void StartTls() {
    tls_->async_handshake(net::ssl::stream_base::server,
                          [self = shared_from_this()](beast::error_code ec) {
                            self->Guarded([&] {
                              if (ec) {
                                self->CloseNow();  // not TLS, timed out or reset
                              } else {
                                self->Begin();
                              }
                            });
                          });
  }

  // ReadSome and WriteAll go through TLS when the connection has it.
  template <typename Buffer, typename Done>
  void ReadSome(const Buffer& buffer, Done&& done) {
    if (tls_) {
      tls_->async_read_some(buffer, std::forward<Done>(done));
    } else {
      socket_.async_read_some(buffer, std::forward<Done>(done));
    }
  }

  template <typename Done>
  void WriteAll(const net::const_buffer& buffer, Done&& done) {
    if (tls_) {
      net::async_write(*tls_, buffer, std::forward<Done>(done));
    } else {
      net::async_write(socket_, buffer, std::forward<Done>(done));
    }
  }

  std::span<const uint8_t> EndPoint() const {
    return tls_credentials_ ? std::span<const uint8_t>(tls_credentials_->end_point)
                            : std::span<const uint8_t>();
  }

  // Guarded runs one step; whatever it throws closes the connection.
  template <typename Step>
  void Guarded(Step&& step) noexcept {
    try {
      step();
    } catch (...) {
      CloseNow();
    }
  }

  void CloseNow() noexcept {
    beast::error_code ec;
    socket_.close(ec);
    try {
      timer_.cancel();  // its handler lets go of the connection
    } catch (...) {     // the deadline then ends it
    }
  }

  // SetDeadline closes the socket at `at` unless another deadline is set before; the pending
  // read or write then ends with an error and the connection with it.
  void SetDeadline(Clock::time_point at) {
    if (at == deadline_) {
      return;
    }
    deadline_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && Clock::now() >= self->deadline_) {
        self->CloseNow();
      }
    });
  }

  Clock::time_point Deadline(Clock::time_point limit) const {
    return std::min(limit, connection_deadline_);
  }

  void Read() {
    if (reader_.Started() || request_clock_) {
      StartRequestClock();
      SetDeadline(Deadline(request_deadline_));
    } else {
      SetDeadline(Deadline(Clock::now() + server_.options_.idle_timeout));
      if (reader_.Buffered() == 0 && !tls_) {
        // An idle connection holds no buffer: it waits for the socket to become readable and
        // takes a buffer only then. (Over TLS the stream may hold decrypted bytes already.)
        reader_.Release();
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](beast::error_code ec) {
                             self->Guarded([&] {
                               if (ec) {
                                 self->CloseNow();
                               } else {
                                 self->ReadSome();
                               }
                             });
                           });
        return;
      }
    }
    ReadSome();
  }

  void ReadSome() {
    const std::span<char> space = reader_.Space();
    ReadSome(net::buffer(space.data(), space.size()),
             [self = shared_from_this()](beast::error_code ec, size_t n) {
               self->Guarded([&] { self->OnRead(ec, n); });
             });
  }

  void StartRequestClock() {
    if (!request_clock_) {
      request_clock_ = true;
      request_deadline_ = Clock::now() + server_.options_.request_timeout;
    }
  }

  void OnRead(beast::error_code ec, size_t n) {
    reader_.Commit(n);
    if (n > 0) {
      StartRequestClock();
    }
    RequestReader::State state = reader_.Parse();
    if (state == RequestReader::State::kNeedMore && ec) {
      if (ec != net::error::eof) {
        CloseNow();  // timed out or reset: nothing to answer
        return;
      }
      state = reader_.EndOfInput();
    }
    switch (state) {
      case RequestReader::State::kNeedMore:
        Read();
        return;
      case RequestReader::State::kRefused:
        if (reader_.status() == 0) {
          CloseNow();
          return;
        }
        server_.Log(peer_, "outcome bad-request status " + std::to_string(reader_.status()) +
                               " reason \"" + reader_.reason() + "\"");
        Write(Plain(reader_.status(), reader_.reason() + "\n"), false, true);
        return;
      case RequestReader::State::kDone:
        Answer();
        return;
    }
  }

  void Answer() {
    const Request& request = reader_.request();
    ++requests_;
    bool close = !request.keep_alive || requests_ >= server_.options_.max_requests_per_connection ||
                 Clock::now() >= connection_deadline_;
    HttpAnswer answer;
    try {
      std::optional<std::string_view> authorization;
      if (request.authorization) {
        authorization = *request.authorization;
      }
      answer = server_.handler_(request.method, request.target, authorization, peer_, state_,
                                EndPoint());
    } catch (const std::bad_alloc&) {
      server_.Log(peer_, "outcome error status 503 reason \"out of memory\"");
      answer = Plain(503, "out of memory\n");
    } catch (...) {
      server_.Log(peer_, "outcome error status 500 reason \"handler failed\"");
      answer = Plain(500, "internal error\n");
    }
    close = close || answer.close;
    Write(answer, request.method == "HEAD", close);
  }

  void Write(const HttpAnswer& answer, bool head, bool close) {
    out_ = SerializeAnswer(answer, head, close);
    StartRequestClock();
    SetDeadline(Deadline(request_deadline_));
    WriteAll(net::buffer(out_),
             [self = shared_from_this(), close](beast::error_code ec, size_t /*n*/) {
               self->Guarded([&] { self->OnWrite(ec, close); });
             });
  }

  void OnWrite(beast::error_code ec, bool close) {
    SecureWipe(out_.data(), out_.size());
    out_.clear();
    if (ec) {
      CloseNow();
      return;
    }
    if (close) {
      Linger();
      return;
    }
    reader_.Next();
    request_clock_ = false;
    // Pipelined bytes already buffered are parsed before reading more.
    if (reader_.Buffered() > 0) {
      OnRead({}, 0);
    } else {
      Read();
    }
  }

  // Linger closes our side and reads for a moment what the client still sends, so that the final
  // answer is not lost to a reset; then it closes. Over TLS it first sends close_notify (and
  // waits, within the same moment, for the client's).
  void Linger() {
    SetDeadline(Clock::now() + kLingerTime);
    if (tls_) {
      tls_->async_shutdown([self = shared_from_this()](beast::error_code /*ec*/) {
        self->Guarded([&] { self->LingerSocket(); });
      });
      return;
    }
    LingerSocket();
  }

  void LingerSocket() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      CloseNow();
      return;
    }
    drain_ = std::make_unique<std::array<char, kLingerChunk>>();
    Drain();
  }

  void Drain() {
    socket_.async_read_some(net::buffer(*drain_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->Guarded([&] {
                                self->drained_ += n;
                                if (ec || self->drained_ > kLingerBytes) {
                                  self->CloseNow();
                                } else {
                                  self->Drain();
                                }
                              });
                            });
  }

  Server::Impl& server_;
  Socket socket_;
  std::shared_ptr<TlsCredentials> tls_credentials_;  // what tls_ was made with, while it lives
  std::unique_ptr<TlsStream> tls_;                   // HTTPS: the TLS session over socket_
  Timer timer_;                                      // closes the socket at deadline_
  Clock::time_point deadline_{};
  const std::string peer_;
  const std::string address_;
  RequestReader reader_;
  std::unique_ptr<ConnectionState> state_;  // the handler's
  const bool busy_;
  const char* const busy_reason_;
  const Clock::time_point connection_deadline_;
  Clock::time_point request_deadline_{};
  bool request_clock_ = false;
  size_t requests_ = 0;
  std::string out_;
  std::unique_ptr<std::array<char, kLingerChunk>> drain_;
  size_t drained_ = 0;
};

bool Server::Impl::Listen(std::string* error) {
  const std::string where = options_.bind + ":" + std::to_string(options_.port);
  beast::error_code ec;
  const net::ip::address address = net::ip::make_address(options_.bind, ec);
  if (ec) {
    *error = "cannot listen on " + where + ": not an IP address";
    return false;
  }
  const tcp::endpoint endpoint(address, options_.port);
  if (acceptor_.open(endpoint.protocol(), ec) ||
      acceptor_.set_option(net::socket_base::reuse_address(true), ec) ||
      acceptor_.bind(endpoint, ec) ||
      acceptor_.listen(net::socket_base::max_listen_connections, ec)) {
    *error = ec == net::error::address_in_use ? "port " + std::to_string(options_.port) + " on " +
                                                    options_.bind + " is already in use"
                                              : "cannot listen on " + where + ": " + ec.message();
    beast::error_code ignored;
    acceptor_.close(ignored);
    return false;
  }
  port_ = acceptor_.local_endpoint(ec).port();
  return true;
}

// Accept starts the next accept; accepting_ says one is pending (or a retry is), so that an io
// thread that caught an exception knows whether it must start one again.
void Server::Impl::Accept() {
  accepting_ = true;
  try {
    const std::lock_guard<std::mutex> lock(acceptor_mu_);
    next_context_ = (next_context_ + 1) % running_.load();
    acceptor_.async_accept(
        contexts_[next_context_]->get_executor(),
        [this, pending = PendingAccept(accepting_)](beast::error_code ec, Socket socket) mutable {
          pending.Release();
          OnAccept(ec, std::move(socket));
        });
  } catch (...) {
    accepting_ = false;
    throw;
  }
}

void Server::Impl::OnAccept(beast::error_code ec, Socket socket) {
  accepting_ = false;
  if (ec == net::error::operation_aborted || !AcceptorOpen()) {
    return;
  }
  if (ec) {
    // Out of descriptors or memory: wait a moment rather than spin.
    accepting_ = true;
    try {
      accept_retry_.expires_after(kAcceptRetry);
      accept_retry_.async_wait([this](beast::error_code wait_ec) {
        accepting_ = false;
        if (!wait_ec) {
          Accept();
        }
      });
    } catch (...) {
      accepting_ = false;
      throw;
    }
    return;
  }
  try {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string address = AddressOf(socket);
    const char* busy = nullptr;
    if (open_.load() >= options_.max_connections) {
      busy = "too many connections";
    } else if (!TakeAddress(address)) {
      busy = "too many connections from this address";
      address.clear();  // not counted
    }
    if (busy == nullptr) {
      peak_.store(std::max(peak_.load(), open_.load() + 1));
    } else {
      address.clear();
    }
    if (busy != nullptr && busy_.load() >= std::max<size_t>(options_.max_connections / 8, 16)) {
      socket.close(ignored);  // too many even to refuse politely
    } else {
      std::string peer = PeerName(socket);
      // Counted above; the connection releases its address when it ends, also when making it
      // fails.
      struct Uncount {
        Impl* impl;
        std::string* address;
        ~Uncount() {
          if (impl != nullptr) {
            impl->ReleaseAddress(*address);
          }
        }
      } uncount{this, &address};
      auto connection = std::make_shared<Connection>(*this, std::move(socket), std::move(peer),
                                                     std::move(address), busy);
      uncount.impl = nullptr;
      connection->Start();
    }
  } catch (...) {
    beast::error_code ignored;
    socket.close(ignored);
  }
  Accept();  // what it throws reaches RunLoop, which accepts again
}

// TrimLater returns freed memory to the system once a second when many connections closed since
// the last time: a flood of idle connections leaves no resident heap behind it.
void Server::Impl::TrimLater() {
  trim_timer_.expires_after(kTrimCheck);
  trim_timer_.async_wait([this](beast::error_code ec) {
    if (ec) {
      return;
    }
    const size_t open = open_.load();
    if (peak_.load() >= open + kTrimAfterClosed) {
      peak_.store(open);
      (void)malloc_trim(0);
    }
    TrimLater();
  });
}

void Server::Impl::RunLoop(net::io_context& context) noexcept {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      // A failure inside Asio (no memory) costs the operation it hit; the server goes on, and
      // accepts again if that operation was the accept.
      Log("-", "outcome error reason \"io thread caught an exception\"");
      bool idle = false;  // no accept pending: this thread claims starting one
      while (AcceptorOpen() && accepting_.compare_exchange_strong(idle, true)) {
        try {
          Accept();
          break;
        } catch (...) {
          idle = false;
          std::this_thread::sleep_for(kAcceptRetry);
        }
      }
    }
  }
}

void Server::Impl::AwaitHangup() {
  hangup_->async_wait([this](beast::error_code ec, int /*sig*/) {
    if (ec) {
      return;  // cancelled by Stop
    }
    try {
      options_.on_hangup();
    } catch (...) {
      Log("-", "outcome error reason \"SIGHUP handler failed\"");
    }
    AwaitHangup();
  });
}

int Server::Impl::Run(bool stop_on_signals) {
  if (stop_on_signals) {
    signals_ = std::make_unique<Signals>(contexts_.front()->get_executor(), SIGINT, SIGTERM);
    signals_->async_wait([this](beast::error_code ec, int sig) {
      if (!ec) {
        signal_ = sig;
        Stop();
      }
    });
  }
  if (stop_on_signals && options_.on_hangup) {
    hangup_ = std::make_unique<Signals>(contexts_.front()->get_executor(), SIGHUP);
    AwaitHangup();
  }
  std::vector<std::thread> threads;
  try {
    for (size_t i = 1; i < contexts_.size(); ++i) {
      threads.emplace_back([this, &context = *contexts_[i]] { RunLoop(context); });
    }
  } catch (...) {
    Log("-", "outcome error reason \"fewer io threads than asked for\"");
  }
  running_ = threads.size() + 1;  // connections go only to contexts a thread runs
  net::post(*contexts_.front(), [this] {
    Accept();
    TrimLater();
  });
  RunLoop(*contexts_.front());
  for (std::thread& t : threads) {
    t.join();
  }
  return signal_;
}

// ---------------------------------------------------------------------------------------------

Server::Server(ServerOptions options, Handler handler, LogLine log)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler), std::move(log))) {}

Server::~Server() = default;

bool Server::Listen(std::string* error) {
  return impl_->Listen(error);
}

uint16_t Server::port() const {
  return impl_->port_;
}

int Server::Run(bool stop_on_signals) {
  return impl_->Run(stop_on_signals);
}

void Server::Stop() {
  impl_->Stop();
}

size_t Server::open_connections() const {
  return impl_->open_.load();
}

}  // namespace host::http
