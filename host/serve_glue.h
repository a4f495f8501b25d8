// The seam between serve's handshake code (serve.cc, on serve_token.h) and its HTTP server
// (serve_http.cc, on http/server.h and so on ntlmssp/acceptor.h). The two token headers declare
// the same names, so the two sides live in their own translation units and meet here, in types
// of neither. The handshake state travels in the connection's HttpConnectionAuth.
#ifndef VESKAR_HOST_SERVE_GLUE_H_
#define VESKAR_HOST_SERVE_GLUE_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host::serve_glue {

// The handshake of one connection.
struct State {
  bool challenged = false;
  std::array<uint8_t, 8> server_challenge{};
  uint32_t challenge_flags = 0;
  std::chrono::steady_clock::time_point challenged_at{};
};

// The answer to one request.
struct Reply {
  int status = 500;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  bool close = false;
};

using Handle = std::function<Reply(std::optional<std::string_view> authorization,
                                   std::string_view peer, State& state)>;
using Log = std::function<void(std::string_view peer, std::string_view text)>;

struct Settings {
  std::string bind;
  uint16_t port = 0;
  size_t threads = 4;
  size_t max_connections = 10000;
  size_t max_header_bytes = 16 * 1024;
  size_t max_line = 8 * 1024;
  uint64_t max_body = 64 * 1024;
  std::chrono::milliseconds request_timeout{10'000};
  std::chrono::milliseconds idle_timeout{5'000};
  std::chrono::milliseconds connection_timeout{300'000};
  size_t max_requests_per_connection = 10000;
};

// RunServer listens, calls `ready` with the bound port, and serves until SIGINT or SIGTERM. It
// returns false with a message in *error when it cannot listen (a fixed port that is taken).
bool RunServer(const Settings& settings, Handle handle, Log log,
               const std::function<void(uint16_t port)>& ready, std::string* error);

}  // namespace host::serve_glue

#endif  // VESKAR_HOST_SERVE_GLUE_H_
