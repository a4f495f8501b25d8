/*
 * Runs the HTTP server on behalf of the handshake code, translating between the neutral types of
 * the glue header and those of the server. Settings become server options once, at the start. For
 * each request the connection's handshake is copied into a State, the handler reads and changes
 * that copy, and the result is written back before the answer is returned, so the connection's
 * next request continues from it.
 */
#include <openssl/crypto.h>

#include <new>
#include <utility>

#include "http/server.h"
#include "http_auth.h"
#include "serve_glue.h"

namespace host::serve_glue {

namespace {

// The connection's handshake, copied out for the handler and back after it, then wiped.
State Load(const ntlmssp::Handshake& handshake) {
  // Load and Store must list the same fields: one that is missing from either would not carry over
  // from one request to the next.
  State state;
  state.challenged = handshake.challenged;
  state.server_challenge = handshake.server_challenge;
  state.challenge_flags = handshake.challenge_flags;
  state.challenged_at = handshake.challenged_at;
  return state;
}

void Store(State& state, ntlmssp::Handshake& handshake) {
  handshake.challenged = state.challenged;
  handshake.server_challenge = state.server_challenge;
  handshake.challenge_flags = state.challenge_flags;
  handshake.challenged_at = state.challenged_at;
  // The cleanse comes after the copy back, so the challenge is gone from `state` once Store
  // returns. OPENSSL_cleanse is used because the compiler may drop a plain memset on an object
  // about to die.
  OPENSSL_cleanse(state.server_challenge.data(), state.server_challenge.size());
}

}  // namespace

bool RunServer(const Settings& settings, Handle handle, Log log,
               const std::function<void(uint16_t port)>& ready, std::string* error) {
  http::ServerOptions options;
  options.bind = settings.bind;
  options.port = settings.port;
  options.threads = settings.threads;
  options.max_connections = settings.max_connections;
  options.limits.max_header_bytes = settings.max_header_bytes;
  options.limits.max_line = settings.max_line;
  options.limits.max_body = settings.max_body;
  options.request_timeout = settings.request_timeout;
  options.idle_timeout = settings.idle_timeout;
  options.connection_timeout = settings.connection_timeout;
  options.max_requests_per_connection = settings.max_requests_per_connection;

  http::Handler handler = [handle = std::move(handle)](
                              std::string_view /*method*/, std::string_view /*target*/,
                              std::optional<std::string_view> authorization, std::string_view peer,
                              HttpConnectionAuth& connection) {
    State state = Load(connection.handshake);
    Reply reply = handle(authorization, peer, state);
    Store(state, connection.handshake);
    HttpAnswer answer;
    answer.status = reply.status;
    answer.headers = std::move(reply.headers);
    answer.body = std::move(reply.body);
    answer.content_type = std::move(reply.content_type);
    answer.close = reply.close;
    return answer;
  };
  http::Server server(options, std::move(handler), std::move(log));
  if (!server.Listen(error)) {
    return false;
  }
  // The port is asked for after Listen, so with a configured port of 0 `ready` gets the one the
  // system picked.
  ready(server.port());
  server.Run(true);
  return true;
}

}  // namespace host::serve_glue
