// veskar-authd under load: what a login costs through the daemon next to one run in the front
// end's own process, and how many logins per second the daemon serves to 1, 8 and 64 front ends
// at once; then the user-existence timing (a wrong password of a known user against an unknown
// user) in this process the way the host ran it before (no password answer for an unknown user)
// and the way it runs now (a throwaway password), and through the daemon.
//
//   authd_load [--seconds=S] [--samples=N] [--helper-runs=N]
//
// The records come from the independent NTLM client (NTLMv2, extended form). The daemon runs as
// a child on a scratch socket with its guard off (the timing's wrong passwords would trip it).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acceptor/daemon_login_service.h"
#include "acceptor/login_runner.h"
#include "acceptor/login_service.h"
#include "base/directory.h"
#include "framework.h"
#include "ntlm_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using host::acceptor::LoginRequest;
using host::acceptor::LoginResult;
using host::acceptor::LoginService;

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

LoginRequest RequestOf(const std::u16string& user, const std::string& password) {
  ntlm_client::Login login;
  login.form = ntlm_client::Form::kExt;
  login.kind = ntlm_client::Kind::kNtlmV2;
  login.user = user;
  login.password = password;
  login.lm_compatibility_level = 3;
  login.timestamp = 0x01D1C0DE12345678ull;
  const ntlm_client::Bytes record = ntlm_client::BuildRecord(login);
  LoginRequest request;
  std::copy(record.begin(), record.end(), request.record.begin());
  request.lookup_user = std::string(user.begin(), user.end());  // ASCII names here
  request.lookup_domain = "Domain";
  request.front_end = "bench";
  request.client = "127.0.0.1:1";
  return request;
}

bool OneLogin(LoginService& service, const LoginRequest& request) {
  LoginResult result = service.Run(request);
  const bool ok = result.MethodAccepted();
  service.Conclude(result, ok, ok ? "" : "refused");
  return ok;
}

struct Stats {
  double mean = 0;
  double median = 0;
  double var = 0;
};

Stats StatsOf(std::vector<double> v) {
  Stats s;
  for (double x : v) {
    s.mean += x;
  }
  s.mean /= static_cast<double>(v.size());
  for (double x : v) {
    s.var += (x - s.mean) * (x - s.mean);
  }
  s.var /= static_cast<double>(v.size() - 1);
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  return s;
}

// Existence times `known` (a wrong password of User) against `unknown` (Nobody), interleaved,
// and prints the means, medians and the z of their difference.
template <typename Run>
void Existence(const char* label, int samples, Run run) {
  std::vector<double> known;
  std::vector<double> unknown;
  for (int i = 0; i < samples; ++i) {
    for (const bool k : {i % 2 == 0, i % 2 != 0}) {
      const auto start = Clock::now();
      run(k);
      (k ? known : unknown).push_back(Micros(Clock::now() - start));
    }
  }
  const Stats a = StatsOf(known);
  const Stats b = StatsOf(unknown);
  const auto n_known = static_cast<double>(known.size());
  const auto n_unknown = static_cast<double>(unknown.size());
  const double z = (b.mean - a.mean) / std::sqrt(a.var / n_known + b.var / n_unknown);
  std::printf(
      "%-44s known-wrong %7.2f us (median %7.2f)  unknown %7.2f us (median %7.2f)  "
      "diff %+6.2f us  z %+6.1f\n",
      label, a.mean, a.median, b.mean, b.median, b.mean - a.mean, z);
}

pid_t StartDaemon(const std::string& authd, const std::string& folder, const std::string& users,
                  const std::string& socket) {
  (void)std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string log = folder + "/authd.log";
    if (std::freopen(log.c_str(), "a", stderr) == nullptr) {
      _exit(126);
    }
    execl(authd.c_str(), authd.c_str(), "--foreground", "--socket", socket.c_str(), "--directory",
          users.c_str(), "--state-dir", (folder + "/state").c_str(), "--guard-threshold", "0",
          "--threads", "4", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 500; ++i) {
    if (access(socket.c_str(), F_OK) == 0) {
      return pid;
    }
    usleep(10000);
  }
  return pid;
}

// HelperRuns runs veskar-ntlm-auth once per MS-CHAP check, as FreeRADIUS does (fork and exec,
// no shell), and returns the mean wall time of one run in microseconds.
double HelperRuns(const std::string& option, int runs) {
  const char* helper = VESKAR_NTLM_AUTH_PATH;
  const auto start = Clock::now();
  int ok = 0;
  (void)std::fflush(stdout);  // the child reopens stdout: nothing buffered may go with it
  for (int i = 0; i < runs; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (std::freopen("/dev/null", "w", stdout) == nullptr ||
          std::freopen("/dev/null", "w", stderr) == nullptr) {
        _exit(126);
      }
      execl(helper, helper, "--request-nt-key", "--username=User", "--challenge=0123456789abcdef",
            "--nt-response=67c43011f30298a2ad35ece64f16331c44bdbed927841f94", option.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    (void)waitpid(pid, &status, 0);
    ok += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
  }
  const double mean = Micros(Clock::now() - start) / runs;
  if (ok != runs) {
    std::printf("  (%d of %d helper runs failed)\n", runs - ok, runs);
  }
  return mean;
}

void WriteUsers(const std::string& path, int extra) {
  std::ofstream out(path);
  out << "{\"users\": [{\"user\": \"User\", \"domain\": \"Domain\", \"password\": \"Password\"}";
  for (int i = 0; i < extra; ++i) {
    out << ",\n{\"user\": \"user" << i << "\", \"domain\": \"Domain\", \"password\": \"Pw-" << i
        << "\"}";
  }
  out << "]}\n";
  out.close();
  (void)chmod(path.c_str(), 0600);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  int samples = 5000;
  int helper_runs = 200;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--seconds=", 0) == 0) {
      seconds = std::atof(arg.c_str() + 10);
    } else if (arg.rfind("--samples=", 0) == 0) {
      samples = std::atoi(arg.c_str() + 10);
    } else if (arg.rfind("--helper-runs=", 0) == 0) {
      helper_runs = std::atoi(arg.c_str() + 14);
    }
  }
  (void)signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/authd-load-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const std::string users = folder + "/users.json";
  const std::string big = folder + "/users-10000.json";
  WriteUsers(users, 0);
  WriteUsers(big, 9999);
  const std::string socket = folder + "/authd.sock";
  const pid_t daemon = StartDaemon(VESKAR_AUTHD_PATH, folder, users, socket);

  std::string error;
  const auto method = framework::MethodLibrary::Load(VESKAR_LIBRARY_PATH, &error);
  std::optional<host::Directory> directory = host::LoadDirectory(users, &error);
  if (!method || !directory) {
    std::fprintf(stderr, "authd_load: %s\n", error.c_str());
    return 1;
  }
  host::acceptor::InProcessLoginService in_process(*directory, *method);
  host::acceptor::DaemonLoginService through_daemon(socket, "bench");
  const LoginRequest right = RequestOf(u"User", "Password");
  const LoginRequest wrong = RequestOf(u"User", "Passw0rd");
  const LoginRequest unknown = RequestOf(u"Nobody", "Passw0rd");

  std::printf("one login (NTLMv2, right password), Run + Conclude, mean of %d:\n", samples);
  for (const auto& [label, service] :
       {std::pair<const char*, LoginService*>{"in this process", &in_process},
        {"through veskar-authd", &through_daemon}}) {
    if (!OneLogin(*service, right)) {
      std::printf("  %s: the right password was refused\n", label);
    }
    const auto start = Clock::now();
    for (int i = 0; i < samples; ++i) {
      OneLogin(*service, right);
    }
    std::printf("  %-22s %8.2f us\n", label, Micros(Clock::now() - start) / samples);
  }

  std::printf("logins per second through veskar-authd (%.0f s each):\n", seconds);
  for (const int clients : {1, 8, 64}) {
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::atomic<long> refused{0};
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(clients));
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        host::acceptor::DaemonLoginService service(socket, "bench");
        while (!stop.load(std::memory_order_relaxed)) {
          (OneLogin(service, right) ? done : refused).fetch_add(1);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& t : threads) {
      t.join();
    }
    std::printf("  %2d clients  %9.0f logins/s  (%ld refused)\n", clients,
                static_cast<double>(done.load()) / seconds, refused.load());
  }

  std::printf("a helper process per MS-CHAP check (as FreeRADIUS runs it), mean of %d:\n",
              helper_runs);
  std::printf("  --directory (1 user)        %8.0f us\n",
              HelperRuns("--directory=" + users, helper_runs));
  std::printf("  --directory (10,000 users)  %8.0f us\n",
              HelperRuns("--directory=" + big, helper_runs));
  std::printf("  --socket (veskar-authd)     %8.0f us\n",
              HelperRuns("--socket=" + socket, helper_runs));

  std::printf("user existence, %d samples each, interleaved:\n", samples);
  // Before: an unknown user had no password answer (the fetch failed, no hash was computed).
  const framework::PasswordAnswer directory_answer = directory->accounts[0].Answer();
  Existence("before: in process, no answer for unknown", samples, [&](bool known) {
    const auto run = host::acceptor::RunMethodOnce(
        *method,
        std::span<const uint8_t>(known ? wrong.record.data() : unknown.record.data(),
                                 wrong.record.size()),
        known ? std::optional(directory_answer) : std::nullopt, false);
    (void)run;
  });
  Existence("now: in process (throwaway password)", samples,
            [&](bool known) { OneLogin(in_process, known ? wrong : unknown); });
  Existence("now: through veskar-authd", samples,
            [&](bool known) { OneLogin(through_daemon, known ? wrong : unknown); });

  kill(daemon, SIGTERM);
  int status = 0;
  (void)waitpid(daemon, &status, 0);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
