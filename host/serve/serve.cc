#include "serve/serve.h"

#include <openssl/crypto.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "acceptor/acceptor.h"
#include "acceptor/daemon_login_service.h"
#include "acceptor/guard.h"
#include "base/log.h"
#include "base/process.h"
#include "serve/http_auth.h"
#include "serve/server.h"
#include "serve/tls.h"

namespace host {
namespace {

namespace ns = ntlmssp;

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;

// Descriptors kept beside the connections: the listening socket, standard streams, the log, the
// directory file, the method's library, the signal pipe; and each io thread's io context has its
// own epoll, eventfd and timerfd.
constexpr rlim_t kReservedDescriptors = 32;
constexpr rlim_t kDescriptorsPerIoThread = 3;

struct DescriptorLimit {
  rlim_t before = 0;  // the soft limit serve started with
  rlim_t now = 0;     // after raising it to the hard limit
};

// RaiseDescriptorLimit lets serve hold as many connections as the hard limit on descriptors
// allows: idle and slow connections cost a descriptor each, not a thread.
DescriptorLimit RaiseDescriptorLimit() {
  DescriptorLimit out;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return out;
  }
  out.before = limit.rlim_cur;
  out.now = limit.rlim_cur;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0) {
      out.now = limit.rlim_cur;
    }
  }
  return out;
}

// FitConnections is how many connections serve holds with `descriptors` and `threads` io threads:
// each served connection takes one, and beyond them up to an eighth more are answered 503 (each
// also holding one while it is answered), with the reserved descriptors left over. 0 descriptors
// (unknown) fits all.
size_t FitConnections(size_t asked, rlim_t descriptors, size_t threads) {
  if (descriptors == 0 || descriptors == RLIM_INFINITY) {
    return asked;
  }
  const rlim_t reserved = kReservedDescriptors + kDescriptorsPerIoThread * threads;
  const rlim_t usable = descriptors > reserved + 18 ? descriptors - reserved : 18;
  // n + max(n / 8, 16) <= usable
  const auto fitted = static_cast<size_t>(std::min<rlim_t>(usable - 16, usable * 8 / 9));
  return std::max<size_t>(1, std::min(asked, fitted));
}

ns::ChallengeMode ModeOf(const std::string& name) {
  return name == "ntlm2"    ? ns::ChallengeMode::kNtlm2
         : name == "ntlmv1" ? ns::ChallengeMode::kNtlmV1
                            : ns::ChallengeMode::kNtlmV2;
}

// ModeSetting reads a mode option; `fallback` when it was not given.
ns::ProtectionMode ModeSetting(const std::string& option, ns::ProtectionMode fallback) {
  return option.empty() ? fallback : ns::ProtectionModeOf(option).value_or(fallback);
}

// Protection reads the extended protection options; false with a message when they do not fit.
bool Protection(const ServeSettings& settings, bool tls, ns::ProtectionSettings* out,
                std::string* error) {
  if (!tls && !settings.channel_binding.empty()) {
    *error = "--channel-binding needs HTTPS (--tls-cert and --tls-key)";
    return false;
  }
  out->channel_binding = ModeSetting(settings.channel_binding,
                                     tls ? ns::ProtectionMode::kAccept : ns::ProtectionMode::kOff);
  out->service_names = settings.service_names;
  out->target_name = ModeSetting(settings.target_name_check, settings.service_names.empty()
                                                                 ? ns::ProtectionMode::kOff
                                                                 : ns::ProtectionMode::kAccept);
  if (out->target_name != ns::ProtectionMode::kOff && settings.service_names.empty()) {
    *error = "--target-name-check needs at least one --service-name";
    return false;
  }
  for (const std::string& name : settings.service_names) {
    const size_t slash = name.find('/');
    if (slash == 0 || slash == std::string::npos || slash + 1 == name.size() ||
        !ns::Utf8ToUtf16(name)) {
      *error = "--service-name takes SERVICE/HOST, such as HTTP/host.example.org: '" + name + "'";
      return false;
    }
  }
  return true;
}

// LoadTls loads the certificate and key when serve runs HTTPS; false with a message when one is
// given without the other or they cannot be loaded.
bool LoadTls(const ServeSettings& settings, std::unique_ptr<http::TlsSource>* out,
             std::string* error) {
  if (settings.tls_cert.empty() != settings.tls_key.empty()) {
    *error = "--tls-cert and --tls-key go together";
    return false;
  }
  if (settings.tls_cert.empty()) {
    return true;
  }
  auto source = std::make_unique<http::TlsSource>(settings.tls_cert, settings.tls_key);
  if (!source->Reload(error)) {
    return false;
  }
  *out = std::move(source);
  return true;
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
  std::unique_ptr<http::TlsSource> tls;
  if (std::string error; !LoadTls(settings, &tls, &error) ||
                         !Protection(settings, tls != nullptr, &context.protection, &error)) {
    (void)std::fprintf(stderr, "veskar-host: %s\n", error.c_str());
    return kExitUsage;
  }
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

  const DescriptorLimit descriptors = RaiseDescriptorLimit();
  http::ServerOptions options;
  options.bind = settings.bind;
  options.port = static_cast<uint16_t>(settings.port);
  options.threads = static_cast<size_t>(settings.threads);
  options.max_connections = FitConnections(static_cast<size_t>(settings.max_connections),
                                           descriptors.now, options.threads);
  options.max_connections_per_address = static_cast<size_t>(settings.max_connections_per_address);
  options.request_timeout = std::chrono::seconds(settings.request_timeout);
  options.idle_timeout = std::chrono::seconds(settings.idle_timeout);
  // Every other limit of a connection is the server's own (ServerOptions, Limits), enforced
  // while the bytes arrive.
  options.tls = tls.get();
  if (tls) {
    // SIGHUP reloads the certificate and key; connections accepted afterwards use the new ones.
    options.on_hangup = [&tls] {
      std::string error;
      if (tls->Reload(&error)) {
        log::Note("serve: reloaded the TLS certificate " + tls->Current()->subject);
      } else {
        log::Note("serve: kept the TLS certificate: " + error);
      }
    };
  }
  // Each request goes to the authentication front end with its connection's handshake.
  http::Server server(
      options,
      [&auth](std::string_view /*method*/, std::string_view /*target*/,
              std::optional<std::string_view> authorization, std::string_view peer,
              std::unique_ptr<http::ConnectionState>& state,
              std::span<const uint8_t> tls_end_point) {
        if (!state) {
          auto fresh = std::make_unique<HttpConnectionAuth>();
          if (!tls_end_point.empty()) {
            fresh->channel_binding = ns::ChannelBindingsHash(tls_end_point);
            if (!fresh->channel_binding) {
              throw std::runtime_error("cannot hash the channel bindings");
            }
          }
          state = std::move(fresh);
        }
        // The only state this handler creates.
        return auth.Answer(authorization, static_cast<HttpConnectionAuth&>(*state), peer);
      },
      [](std::string_view peer, std::string_view text) { log::Line(peer, text); });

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
      " threads, at most " + std::to_string(options.max_connections) + " connections (" +
      (settings.max_connections_per_address == 0
           ? std::string("any number")
           : std::to_string(settings.max_connections_per_address)) +
      " from one address), idle timeout " + std::to_string(settings.idle_timeout) +
      " s, request timeout " + std::to_string(settings.request_timeout) + " s, handshake timeout " +
      std::to_string(settings.handshake_timeout) + " s, " +
      (daemon ? "logins by veskar-authd at " + settings.socket : "directory " + directory->source));
  if (descriptors.now != descriptors.before) {
    log::Note("serve: descriptor limit raised from " + std::to_string(descriptors.before) + " to " +
              std::to_string(descriptors.now) + " (the hard limit)");
  }
  if (options.max_connections < static_cast<size_t>(settings.max_connections)) {
    log::Note("serve: at most " + std::to_string(options.max_connections) + " connections of the " +
              std::to_string(settings.max_connections) + " asked, to fit the descriptor limit of " +
              std::to_string(descriptors.now));
  }
  std::string names;
  for (const std::string& name : settings.service_names) {
    names += (names.empty() ? " (" : ", ") + name;
  }
  log::Note(std::string("serve: ") +
            (tls ? "HTTPS, certificate " + tls->Current()->subject : std::string("plain HTTP")) +
            ", channel binding " + ns::ProtectionModeName(context.protection.channel_binding) +
            ", target name " + ns::ProtectionModeName(context.protection.target_name) + names +
            (names.empty() ? "" : ")"));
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
