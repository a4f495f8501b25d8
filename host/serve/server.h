// serve's HTTP/1.1 server, asynchronous on Boost.Beast over Asio. Every limit holds while bytes
// arrive (RequestReader); every connection has a deadline for its whole life, one per request
// (from its first byte until its answer is written) and one for idleness between requests, so
// that slow or idle connections cost a socket and a few KiB each and never hold a thread. A few
// io threads run everything, the handler included: it answers in microseconds. Each io thread
// runs an io context of its own; the one listening socket hands the connections it accepts to the
// threads in turn, and a connection stays on its thread until it closes.
//
// Requests of a connection are answered one at a time in the order they came, pipelined or not.
// Each answer goes out in one write with TCP_NODELAY on. Each connection keeps the handler's
// ConnectionState for it, from the handler's first request to the connection's close.
#ifndef VESKAR_HOST_HTTP_SERVER_H_
#define VESKAR_HOST_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "serve/exchange.h"
#include "serve/request_reader.h"
#include "serve/tls.h"

namespace host::http {

class Connection;

struct ServerOptions {
  std::string bind = "127.0.0.1";
  uint16_t port = 0;   // 0: the kernel picks one; a fixed port that is taken is an error
  size_t threads = 2;  // io threads
  Limits limits;
  std::chrono::milliseconds request_timeout{10'000};      // first byte of a request to its answer
  std::chrono::milliseconds idle_timeout{5'000};          // before a request's first byte
  std::chrono::milliseconds connection_timeout{300'000};  // the whole connection
  size_t max_requests_per_connection = 10'000;
  size_t max_connections = 10'000;         // beyond: 503 and close, at once
  size_t max_connections_per_address = 0;  // from one client address; beyond: 503. 0: no limit
  // HTTPS: every connection runs a TLS handshake with the source's current credentials before
  // its first request, within the first request's deadline. nullptr: plain HTTP.
  TlsSource* tls = nullptr;
  // Called on an io thread on each SIGHUP while Run serves with `stop_on_signals`.
  std::function<void()> on_hangup;
};

// The handler answers one request. `authorization` is the Authorization header's value, nullopt
// when there is none; `peer` is "address:port"; `state` is the connection's, empty until the
// handler fills it, and destroyed when the connection closes; `tls_end_point` is the
// tls-server-end-point of the certificate the connection was served with, empty over plain HTTP.
// It may throw: std::bad_alloc becomes 503, anything else 500, and the connection closes.
using Handler = std::function<HttpAnswer(
    std::string_view method, std::string_view target, std::optional<std::string_view> authorization,
    std::string_view peer, std::unique_ptr<ConnectionState>& state,
    std::span<const uint8_t> tls_end_point)>;

// One line per refused request or failure the server itself answers (431, 413, 400, 503, 500).
using LogLine = std::function<void(std::string_view peer, std::string_view text)>;

class Server {
 public:
  Server(ServerOptions options, Handler handler, LogLine log = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Listen binds and listens (SO_REUSEADDR, never SO_REUSEPORT); false with a message in *error
  // when the address is taken or invalid.
  bool Listen(std::string* error);
  uint16_t port() const;  // the bound port, after Listen

  // Run serves on the io threads (the calling one among them) until Stop, or until SIGINT or
  // SIGTERM when `stop_on_signals`. Returns the signal number that stopped it, or 0.
  int Run(bool stop_on_signals);

  // Stop makes Run return; any thread may call it.
  void Stop();

  size_t open_connections() const;

 private:
  friend class Connection;
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// ReasonPhrase is the standard phrase of an HTTP status ("Unauthorized"), "Unknown" otherwise.
std::string_view ReasonPhrase(int status);

// SerializeAnswer writes the whole response: status line, headers, Content-Length, body (none for
// HEAD). Header names or values holding CR, LF or NUL are left out.
std::string SerializeAnswer(const HttpAnswer& answer, bool head, bool close);

}  // namespace host::http

#endif  // VESKAR_HOST_HTTP_SERVER_H_
