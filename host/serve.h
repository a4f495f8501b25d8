// veskar-host serve: an HTTP server on which real NTLM clients log in through the method. Each
// connection runs one NTLM handshake at a time (NEGOTIATE, CHALLENGE, AUTHENTICATE); the
// AUTHENTICATE becomes an extended request record that `veskar` verifies with the password
// answers of the user directory.
#ifndef VESKAR_HOST_SERVE_H_
#define VESKAR_HOST_SERVE_H_

#include <map>
#include <set>
#include <string>

#include "directory.h"
#include "framework.h"

namespace host {

// The value options serve reads besides the host's common ones and --level, and its usage lines;
// the host's option parser and help text take them whether or not serve is built.
#define VESKAR_SERVE_VALUE_OPTIONS \
  "bind", "port", "challenge", "threads", "max-connections", "handshake-timeout", "target"
#define VESKAR_SERVE_USAGE                                                           \
  "       veskar-host [common options] serve [--bind ADDRESS] [--port N]\n"          \
  "                   [--challenge ntlmv2|ntlm2|ntlmv1] [--level N] [--threads N]\n" \
  "                   [--max-connections N] [--handshake-timeout SECONDS]\n"         \
  "                   [--target NAME]\n"

// Serve runs the server until SIGINT or SIGTERM. `values` and `flags` are the parsed command line
// (serve reads its own options and --trace). Exit code 0 after a signal, 2 on a usage or bind
// error.
int Serve(const std::map<std::string, std::string>& values, const std::set<std::string>& flags,
          const Directory& directory, const framework::MethodLibrary& method);

}  // namespace host

#endif  // VESKAR_HOST_SERVE_H_
