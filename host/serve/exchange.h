// What serve's HTTP server and its request handler hand each other: the answer to one request,
// and the handler's own state for one connection, which the server keeps without knowing what it
// holds.
#ifndef VESKAR_HOST_SERVE_EXCHANGE_H_
#define VESKAR_HOST_SERVE_EXCHANGE_H_

#include <string>
#include <utility>
#include <vector>

namespace host {

// The answer to one request.
struct HttpAnswer {
  int status = 500;
  std::vector<std::pair<std::string, std::string>> headers;  // WWW-Authenticate, Retry-After, ...
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  bool close = false;  // close the connection after this answer
};

namespace http {

// The handler's state for one connection: created by the handler on the connection's first
// request, kept by the server between requests, destroyed when the connection closes.
class ConnectionState {
 public:
  ConnectionState() = default;
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;
  virtual ~ConnectionState() = default;
};

}  // namespace http
}  // namespace host

#endif  // VESKAR_HOST_SERVE_EXCHANGE_H_
