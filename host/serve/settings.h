// serve's settings, which veskar-host's command line fills (also when serve is not built, so that
// its options parse the same).
#ifndef VESKAR_HOST_SERVE_SETTINGS_H_
#define VESKAR_HOST_SERVE_SETTINGS_H_

#include <string>
#include <vector>

namespace host {

struct ServeSettings {
  std::string bind = "127.0.0.1";
  int port = 0;
  std::string challenge = "ntlmv2";
  int level = 5;
  int threads = 4;  // io threads of the HTTP server
  int max_connections = 10000;
  int max_connections_per_address = 100;  // 0: no limit
  int idle_timeout = 5;                   // seconds before a request's first byte
  int request_timeout = 10;               // seconds from a request's first byte to its answer
  int handshake_timeout = 30;
  std::string target;  // empty: the directory's domain
  // veskar-authd's socket: serve asks the daemon unless a --directory is given.
  std::string socket;
  // The guard against guessing (GuardSettings): failures before 429, and the longest Retry-After.
  int guard_threshold = 5;
  int guard_max_delay = 300;
  // HTTPS: both PEM files, or neither (plain HTTP).
  std::string tls_cert;
  std::string tls_key;
  // Extended protection: "off", "accept" or "require"; empty: accept over HTTPS (and, for the
  // target name, when service names are given), off otherwise.
  std::string channel_binding;
  std::vector<std::string> service_names;  // SPNs the target name is checked against
  std::string target_name_check;
};

}  // namespace host

#endif  // VESKAR_HOST_SERVE_SETTINGS_H_
