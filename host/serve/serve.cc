#include "serve/serve.h"

#include <openssl/crypto.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acceptor/acceptor.h"
#include "acceptor/daemon_login_service.h"
#include "acceptor/guard.h"
#include "base/log.h"
#include "base/process.h"
#include "serve/http_auth.h"
#include "serve/server.h"

namespace host {
namespace {

namespace ns = ntlmssp;

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;

// RaiseDescriptorLimit lets serve hold as many connections as the hard limit on descriptors
// allows: idle and slow connections cost a descriptor each, not a thread.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
}

ns::ChallengeMode ModeOf(const std::string& name) {
  return name == "ntlm2"    ? ns::ChallengeMode::kNtlm2
         : name == "ntlmv1" ? ns::ChallengeMode::kNtlmV1
                            : ns::ChallengeMode::kNtlmV2;
}

}  // namespace

int Serve(const ServeSettings& settings, bool trace, const Directory* directory,
          const framework::MethodLibrary* method) {
  std::unique_ptr<acceptor::DaemonLoginService> daemon;
  Directory domain_only;  // the daemon's directory's domain, for the CHALLENGE
  if (!directory || !method) {
    daemon = std::make_unique<acceptor::DaemonLoginService>(settings.socket, "serve");
    std::string error;
    Account account;
    account.domain = daemon->DirectoryDomain(&error).value_or("");
    if (!error.empty()) {
      log::Note("serve: warning: " + error + "; logins get 503 until it answers");
    }
    domain_only.accounts.push_back(std::move(account));
  }
  ns::AcceptorContext context;
  context.mode = ModeOf(settings.challenge);
  context.level = settings.level;
  // --target is checked while the options are parsed.
  context.target = ns::ChallengeTarget(settings.target, directory ? *directory : domain_only)
                       .value_or(u"DOMAIN");
  context.handshake_timeout = std::chrono::seconds(settings.handshake_timeout);
  context.trace = trace;
  context.front_end = "serve";
  if (std::string error; !WarmUpCrypto(&error)) {
    (void)std::fprintf(stderr, "veskar-host: %s\n", error.c_str());
    return kExitUsage;
  }
  GuardSettings guard_settings;
  guard_settings.threshold = settings.guard_threshold;
  guard_settings.max_delay = std::chrono::seconds(settings.guard_max_delay);
  guard_settings.first_delay = std::min(guard_settings.first_delay, guard_settings.max_delay);
  Guard guard(guard_settings, [](const std::string& line) { log::Note(line); });
  std::unique_ptr<acceptor::InProcessLoginService> in_process;
  if (daemon) {
    context.service = daemon.get();
  } else {
    in_process = std::make_unique<acceptor::InProcessLoginService>(*directory, *method, &guard);
    context.service = in_process.get();
  }
  const HttpAuth auth(context);

  http::ServerOptions options;
  options.bind = settings.bind;
  options.port = static_cast<uint16_t>(settings.port);
  options.threads = static_cast<size_t>(settings.threads);
  options.max_connections = static_cast<size_t>(settings.max_connections);
  // Every other limit of a connection is the server's own (ServerOptions, Limits), enforced
  // while the bytes arrive.
  // Each request goes to the authentication front end with its connection's handshake.
  http::Server server(
      options,
      [&auth](std::string_view /*method*/, std::string_view /*target*/,
              std::optional<std::string_view> authorization, std::string_view peer,
              std::unique_ptr<http::ConnectionState>& state) {
        if (!state) {
          state = std::make_unique<HttpConnectionAuth>();
        }
        // The only state this handler creates.
        return auth.Answer(authorization, static_cast<HttpConnectionAuth&>(*state), peer);
      },
      [](std::string_view peer, std::string_view text) { log::Line(peer, text); });

  RaiseDescriptorLimit();
  std::string error;
  if (!server.Listen(&error)) {
    (void)std::fprintf(stderr, "veskar-host: %s\n", error.c_str());
    return kExitUsage;
  }
  (void)std::printf("listening on %s:%u\n", settings.bind.c_str(),
                    static_cast<unsigned>(server.port()));
  (void)std::fflush(stdout);
  log::Note(
      "serve: challenge " + settings.challenge + ", level " + std::to_string(settings.level) +
      ", target " + ns::Utf16ToUtf8(context.target) + ", " + std::to_string(settings.threads) +
      " threads, at most " + std::to_string(settings.max_connections) +
      " connections, handshake timeout " + std::to_string(settings.handshake_timeout) + " s, " +
      (daemon ? "logins by veskar-authd at " + settings.socket : "directory " + directory->source));
  if (settings.level < 5) {
    log::Note("serve: warning: level " + std::to_string(settings.level) + " lets in " +
              ns::KindsLetInBelowLevel5(settings.level) +
              " beside NTLMv2 and LMv2; level 5 (the default) verifies NTLMv2 and LMv2 only");
  }
  server.Run(true);  // until SIGINT or SIGTERM
  log::Note("serve: stopped");
  return kExitOk;
}

}  // namespace host
