// veskar-authd: the framework as one resident daemon. It loads the method over the platform
// stand-ins, owns the user directory, the guard against guessing and the grace-login ledger, and
// runs the logins of every front end (veskar-ntlm-auth, serve) that asks it on its local socket.
//
//   veskar-authd --socket PATH --directory FILE [--state-dir DIR] [--foreground]
//
// It starts only with a readable directory; SIGHUP re-reads it, and a bad new file leaves the old
// one in force. It logs to syslog (the journal), or to standard error with --foreground.
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <syslog.h>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acceptor/guard.h"
#include "authd/ledger.h"
#include "authd/notify.h"
#include "authd/server.h"
#include "authd/service.h"
#include "base/directory.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "framework.h"

#ifndef VESKAR_VERSION
// Stands in where the build defines no version; the text shows up in --version and in the line
// logged at start.
#define VESKAR_VERSION "unknown"
#endif

namespace host::authd {
namespace {

namespace asio = boost::asio;

constexpr char kProgram[] = "veskar-authd";
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr char kDefaultSocket[] = "/run/veskar/authd.sock";
constexpr char kDefaultStateDir[] = "/var/lib/veskar";
constexpr char kLedgerFile[] = "grace-logins.json";
constexpr char kCredentialName[] = "users.json";
constexpr auto kExpirePeriod = std::chrono::seconds(5);

struct Options {
  std::string socket = kDefaultSocket;
  std::string group = "veskar";
  std::string directory;
  std::string state_dir;
  std::string library;
  bool foreground = false;
  int threads = 4;
  int guard_threshold = 5;
  int guard_max_delay = 300;
  bool version = false;
};

// The log: syslog with levels, or standard error with --foreground.
class Log {
 public:
  explicit Log(bool foreground) : foreground_(foreground) {
    if (!foreground_) {
      // openlog keeps the pointer it is given rather than a copy, so the name has to be storage
      // that outlives the logging; kProgram is static.
      openlog(kProgram, LOG_PID, LOG_DAEMON);
    }
  }
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log() {
    if (!foreground_) {
      closelog();
    }
  }

  void Write(Level level, const std::string& text) const noexcept {
    if (foreground_) {
      log::Note(std::string(Name(level)) + ": " + text);
      return;
    }
    // The text goes through a fixed format: a percent sign in a user name or a path would
    // otherwise be read as a conversion.
    syslog(Priority(level), "%s", text.c_str());
  }
  // The returned function holds a bare pointer to this Log, which therefore has to outlive
  // whatever keeps the sink. In Run the Log is the first local and so is destroyed last.
  LogSink Sink() const {
    return [this](Level level, const std::string& text) { Write(level, text); };
  }

 private:
  static const char* Name(Level level) {
    switch (level) {
      case Level::kDebug:
        return "debug";
      case Level::kInfo:
        return "info";
      case Level::kNotice:
        return "notice";
      case Level::kWarning:
        return "warning";
      case Level::kError:
        return "error";
    }
    return "error";
  }
  static int Priority(Level level) {
    switch (level) {
      case Level::kDebug:
        return LOG_DEBUG;
      case Level::kInfo:
        return LOG_INFO;
      case Level::kNotice:
        return LOG_NOTICE;
      case Level::kWarning:
        return LOG_WARNING;
      case Level::kError:
        return LOG_ERR;
    }
    return LOG_ERR;
  }

  const bool foreground_;
};

int Usage(const std::string& error) {
  std::cerr << kProgram << ": " << error << " (--help lists the options)\n";
  return kExitUsage;
}

// DirectoryPath is --directory, else the credential systemd handed in (LoadCredential=).
std::optional<std::string> DirectoryPath(const Options& options) {
  if (!options.directory.empty()) {
    return options.directory;
  }
  // An empty variable counts as unset. With CREDENTIALS_DIRECTORY=/run/cred the result is
  // /run/cred/users.json.
  if (const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
      credentials != nullptr && credentials[0] != '\0') {
    return std::string(credentials) + "/" + kCredentialName;
  }
  return std::nullopt;
}

// StateDir is --state-dir, else the first folder systemd made (StateDirectory=), else the default.
std::string StateDir(const Options& options) {
  if (!options.state_dir.empty()) {
    return options.state_dir;
  }
  if (const char* state = std::getenv("STATE_DIRECTORY"); state != nullptr && state[0] != '\0') {
    const std::string all = state;
    // The variable may list several folders separated by colons: /var/lib/a:/var/lib/b gives
    // /var/lib/a. Without a colon, find returns npos and substr takes the whole text.
    return all.substr(0, all.find(':'));
  }
  return kDefaultStateDir;
}

// Builds the map that Retain prunes the ledger against. An account is in it only with result 0, an
// expired password and a grant of 1 to 254; one that stops meeting this loses its recorded count
// at the next load. If two names give the same key, emplace keeps the first grant.
std::map<std::string, int32_t> GraceGrants(const Directory& directory) {
  std::map<std::string, int32_t> grants;
  for (const Account& account : directory.accounts) {
    if (account.result == 0 && account.expired && account.grace_logins > 0 &&
        account.grace_logins < 255) {
      grants.emplace(Guard::UserKey(account.user), account.grace_logins);
    }
  }
  return grants;
}

// A reload builds a new const object rather than editing the old one, so whoever still holds the
// old pointer keeps a complete, unchanged directory.
std::shared_ptr<const IndexedDirectory> Load(const std::string& path, std::string* error) {
  std::optional<Directory> directory = LoadDirectory(path, error);
  if (!directory) {
    return nullptr;
  }
  return std::make_shared<const IndexedDirectory>(std::move(*directory));
}

// Brings the parts up in order of dependence and opens the socket last, so that a bad directory,
// ledger or method library ends the start before a front end can connect. Then it blocks in the io
// context until a stop signal.
int Run(const Options& o) {
  const Log log(o.foreground);
  const LogSink sink = log.Sink();
  const std::optional<std::string> directory_path = DirectoryPath(o);
  if (!directory_path) {
    return Usage("no --directory: the daemon does not start without a user directory");
  }
  if (*directory_path == "builtin") {
    return Usage("--directory builtin: the built-in example directory is for demo only");
  }
  std::string error;
  std::shared_ptr<const IndexedDirectory> directory = Load(*directory_path, &error);
  if (!directory) {
    log.Write(Level::kError, "cannot start: " + error);
    std::cerr << kProgram << ": " << error << "\n";
    return kExitFailure;
  }
  const std::string state_dir = StateDir(o);
  if (mkdir(state_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    const std::string why = "cannot create " + state_dir + ": " + std::strerror(errno);
    log.Write(Level::kError, "cannot start: " + why);
    std::cerr << kProgram << ": " << why << "\n";
    return kExitFailure;
  }
  std::unique_ptr<GraceLedger> ledger = GraceLedger::Open(state_dir + "/" + kLedgerFile, &error);
  if (!ledger) {
    log.Write(Level::kError, "cannot start: " + error);
    std::cerr << kProgram << ": " << error << "\n";
    return kExitFailure;
  }
  // The directory may have changed while the daemon was down, so outdated counts go before the
  // first login can reserve one. A failed write is a warning here, whereas a ledger that cannot be
  // opened ends the start.
  if (!ledger->Retain(GraceGrants(directory->directory), &error)) {
    log.Write(Level::kWarning, "grace ledger: " + error);
  }
  const std::string library = o.library.empty() ? DefaultMethodLibrary() : o.library;
  std::unique_ptr<framework::MethodLibrary> method =
      framework::MethodLibrary::Load(library, &error);
  if (!method) {
    log.Write(Level::kError, "cannot load the method: " + error);
    std::cerr << kProgram << ": cannot load the method: " << error << "\n";
    return kExitFailure;
  }
  GuardSettings guard_settings;
  guard_settings.threshold = o.guard_threshold;
  // The wider limits scale with the option: 5 gives 10 for a user from any address and 20 for an
  // address. With 0 all three are 0, and the option's maximum of 1000000 keeps the products well
  // inside an int.
  guard_settings.user_threshold = 2 * o.guard_threshold;
  guard_settings.address_threshold = 4 * o.guard_threshold;
  guard_settings.max_delay = std::chrono::seconds(o.guard_max_delay);
  // The first delay must not start above the ceiling: with --guard-max-delay 1, a longer first
  // delay becomes 1 s.
  guard_settings.first_delay = std::min(guard_settings.first_delay, guard_settings.max_delay);
  Guard guard(guard_settings,
              [&log](const std::string& line) { log.Write(Level::kWarning, line); });
  Service service(*method, &guard, ledger.get(), sink);
  service.SetDirectory(directory);

  // The context has to be declared after the service. Handlers that never ran are destroyed with
  // it, and with them the connections they own, whose destructors still call service.Disconnected.
  // The server, declared later, goes before both.
  asio::io_context io;
  Server server(io, service, sink);
  SocketOptions socket_options;
  socket_options.path = o.socket;
  socket_options.group = o.group;
  std::string where;
  if (!server.Listen(socket_options, &where, &error)) {
    log.Write(Level::kError, "cannot start: " + error);
    std::cerr << kProgram << ": " << error << "\n";
    return kExitFailure;
  }
  server.Start();

  asio::signal_set stop(io, SIGTERM, SIGINT);
  stop.async_wait([&](const boost::system::error_code& ec, int /*signal*/) {
    if (!ec) {
      (void)Notify("STOPPING=1");
      server.Stop();
      // stop makes each io.run return once the handler it is in has finished, so a login being run
      // completes, while handlers still queued do not start.
      io.stop();
    }
  });
  asio::signal_set hup(io, SIGHUP);
  // A signal wait fires once, so the handler arms it again through this named function. Doing so
  // at its end keeps reloads from overlapping; a SIGHUP that comes meanwhile is queued by the
  // signal set. The lambdas capture by reference, so these locals must stay until the threads are
  // joined.
  std::function<void()> wait_hup = [&] {
    hup.async_wait([&](const boost::system::error_code& ec, int /*signal*/) {
      if (ec) {
        return;
      }
      // systemd pairs RELOADING=1 and its monotonic time with a later READY=1, so READY=1 is sent
      // below after a refused reload as well; without it the unit would stay in the reloading
      // state.
      char monotonic[64];
      (void)Notify(std::string("RELOADING=1\n") + std::string(MonotonicUsecField(monotonic)));
      std::string why;
      if (std::shared_ptr<const IndexedDirectory> fresh = Load(*directory_path, &why)) {
        const size_t users = fresh->directory.accounts.size();
        if (!ledger->Retain(GraceGrants(fresh->directory), &why)) {
          log.Write(Level::kWarning, "grace ledger: " + why);
        }
        service.SetDirectory(std::move(fresh));
        log.Write(Level::kInfo, "reloaded the directory " + *directory_path + ": " +
                                    std::to_string(users) + " users");
      } else {
        log.Write(Level::kWarning, "reload refused, the old directory stays in force: " + why);
      }
      (void)Notify("READY=1");
      wait_hup();
    });
  };
  wait_hup();
  asio::steady_timer expire(io);
  // The timer is set again after ExpireStale returns, so two runs never overlap and the gap
  // between them is at least 5 s. A cancelled wait ends the chain.
  std::function<void()> expire_stale = [&] {
    expire.expires_after(kExpirePeriod);
    expire.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) {
        service.ExpireStale();
        expire_stale();
      }
    });
  };
  expire_stale();

  log.Write(Level::kInfo, std::string("veskar-authd ") + VESKAR_VERSION + " listening on " + where +
                              ", directory " + *directory_path + " (" +
                              std::to_string(directory->directory.accounts.size()) +
                              " users), state " + state_dir + ", " + std::to_string(o.threads) +
                              " threads");
  (void)Notify("READY=1");
  std::vector<std::thread> threads;
  // The calling thread runs the context too, so the count starts at 1: --threads 4 adds three
  // threads, --threads 1 none. Connections made since Listen wait in the backlog until a thread
  // runs.
  for (int i = 1; i < o.threads; ++i) {
    threads.emplace_back([&io] { io.run(); });
  }
  io.run();
  for (std::thread& t : threads) {
    t.join();
  }
  // After the joins no login is running any more, so none can reach the guard behind this call.
  guard.Flush();
  log.Write(Level::kInfo, "veskar-authd stopped");
  return kExitOk;
}

int Main(int argc, char** argv) {
  Options o;
  CLI::App app{
      "veskar-authd: the login daemon that owns the directory, the guard and the grace "
      "logins",
      kProgram};
  app.add_option("--socket", o.socket, "the local socket front ends connect to")
      ->capture_default_str();
  app.add_option("--group", o.group, "the group the socket is given (mode 0660)")
      ->capture_default_str();
  app.add_option("--directory", o.directory,
                 "the user directory (JSON); required unless systemd hands it in as the "
                 "credential users.json");
  app.add_option("--state-dir", o.state_dir,
                 std::string("where the grace-login ledger is kept (default: $STATE_DIRECTORY, "
                             "else ") +
                     kDefaultStateDir + ")");
  app.add_option("--library", o.library, "libveskar.so to load (default: beside this program)");
  app.add_flag("--foreground", o.foreground, "log to standard error instead of syslog");
  app.add_option("--threads", o.threads, "io threads")
      ->capture_default_str()
      ->check(CLI::Range(1, 256));
  app.add_option("--guard-threshold", o.guard_threshold,
                 "failed logins of one user at one address before its attempts are refused "
                 "(twice as many for a user from any address, four times for an address); 0: off")
      ->capture_default_str()
      ->check(CLI::Range(0, 1000000));
  app.add_option("--guard-max-delay", o.guard_max_delay, "the longest retry-after, in seconds")
      ->capture_default_str()
      ->check(CLI::Range(1, 86400));
  app.add_flag("-V,--version", o.version, "print the version");
  // CallForHelp derives from ParseError in CLI11, so its handler has to come first; otherwise
  // --help would end as a usage error with exit code 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    return Usage(e.what());
  }
  if (o.version) {
    std::cout << kProgram << " " << VESKAR_VERSION << "\n";
    return kExitOk;
  }
  return Run(o);
}

}  // namespace
}  // namespace host::authd

// Sets the process up before a password is read or a thread started. With SIGPIPE ignored, writing
// to a front end that has gone gives an error instead of killing the daemon. A failure to turn off
// core dumps ends the start, and as || stops at the first failure, error belongs to the step that
// failed.
int main(int argc, char** argv) {
  (void)std::signal(SIGPIPE, SIG_IGN);
  // The method upper-cases NTLMv2 user names with towupper, which C.UTF-8 maps as clients do.
  (void)std::setlocale(LC_ALL, "C.UTF-8");
  // The daemon holds the directory's passwords: no core dump may carry them.
  if (std::string error; !host::DisableCoreDumps(&error) || !host::WarmUpCrypto(&error)) {
    (void)std::fprintf(stderr, "veskar-authd: %s\n", error.c_str());
    return 1;
  }
  try {
    return host::authd::Main(argc, argv);
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "veskar-authd: internal failure: %s\n", e.what());
    return 1;
  } catch (...) {
    (void)std::fputs("veskar-authd: internal failure\n", stderr);
    return 1;
  }
}
