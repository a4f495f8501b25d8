// serve under load on loopback: logins per second and the latency of a whole login (NEGOTIATE in,
// CHALLENGE out, AUTHENTICATE in, 200 out, two requests on one keep-alive connection) for 1, 8, 64
// and 512 clients at once, each with its own connection (a new one when serve ends it after its
// 10,000 requests). Beside it two floors that answer the same two requests without any NTLM work:
//   - the lean floor, bench/lean_http.cc: a minimal epoll server of its own process, sending
//     serve's own 401 (with a CHALLENGE) and 200 answers byte for byte;
//   - serve's HTTP server in this process, with a handler that answers a canned CHALLENGE and then
//     200: what serve costs beyond its HTTP server.
// The clients compute their AUTHENTICATE with the independent NTLM client in every case. Each
// client count runs the three in turn, `samples` times; the table gives medians, and the ratios
// to the lean floor as median [lowest-highest] over the samples.
//
//   serve_load [--host=PATH] [--lean=PATH] [--seconds=S] [--samples=K] [--clients=1,8,64,512]
//              [--threads=N] [--table=FILE]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ntlm_client.h"
#include "ntlmssp_tokens.h"
#include "report.h"
#include "serve/server.h"

namespace {

using bench_report::LoadAverage;
using bench_report::Median;
using bench_report::Spread;
using ntlm_client::Bytes;
using ntlm_client::Challenge;
using ntlm_client::Hash16;
using ntlmssp_tokens::Authenticate;
using ntlmssp_tokens::ChallengeMessage;
using ntlmssp_tokens::Negotiate;
using ntlmssp_tokens::ParseChallenge;
namespace ns = host::ntlmssp;
using Clock = std::chrono::steady_clock;

// Each client thread repeats a two-request login over its own connection, and the finished logins
// within a timed window become a rate and two percentiles. main first starts serve as a child
// process and records its answers from a probe login, because both floors replay them. It then
// runs the same load against the three ports in turn and prints a Markdown table. A connection
// that has ended is only marked as such; the load loop replaces it before the next login. The exit
// status is 1 if a login failed or serve completed none in its median sample.
constexpr const char16_t* kUser = u"User";
constexpr const char16_t* kDomain = u"Domain";
constexpr uint32_t kNegotiateFlags =
    ns::kNegotiateUnicode | ns::kRequestTarget | ns::kNegotiateNtlm | ns::kNegotiateAlwaysSign |
    ns::kNegotiateExtendedSessionSecurity | ns::kNegotiateTargetInfo | ns::kNegotiateVersion |
    ns::kNegotiate128;

// ---------------------------------------------------------------------------------------------
// A keep-alive HTTP client on a blocking socket.

class Client {
 public:
  // Nothing is thrown on failure: if the socket or the connect fails, ok_ stays false, Get returns
  // 0, and the caller has to build a new Client.
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Without TCP_NODELAY the kernel may hold back a small request while earlier data is
    // unacknowledged, and that wait would be measured as login latency.
    const int one = 1;
    (void)setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { close(fd_); }

  bool ok() const { return ok_; }
  // The last answer, header block and body, as it came.
  const std::string& last_answer() const { return last_answer_; }

  // Get sends one request with `authorization` and returns the status, with the
  // WWW-Authenticate value in *www; 0 when the connection failed.
  int Get(const std::string& authorization, std::string* www) {
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + authorization + "\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
    // SIGPIPE. A short send counts as a failure too.
    if (!ok_ || send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(request.size())) {
      return 0;
    }
    size_t end = std::string::npos;
    // data_ is searched before the first receive, since bytes that followed the previous answer
    // may already be there.
    while ((end = data_.find("\r\n\r\n")) == std::string::npos) {
      if (!More()) {
        return 0;
      }
    }
    // The cut at end + 2 keeps the last header's own line break, so the searches below that expect
    // "\r\n" after a value also match the last header.
    const std::string head = data_.substr(0, end + 2);
    // Without a Content-Length the body is taken as empty. With the blank line found at 100 and a
    // body of 5 bytes, the answer is complete at 100 + 4 + 5 = 109 bytes.
    size_t length = 0;
    const size_t at = head.find("Content-Length: ");
    if (at != std::string::npos) {
      length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
    }
    while (data_.size() < end + 4 + length) {
      if (!More()) {
        return 0;
      }
    }
    last_answer_ = data_.substr(0, end + 4 + length);
    // Only this answer is removed; anything received after it stays for the next Get.
    data_.erase(0, end + 4 + length);
    if (head.find("\r\nConnection: close\r\n") != std::string::npos) {
      ok_ = false;  // the server ends the connection after this answer
    }
    www->clear();
    // The match includes the space after NTLM, so a bare "NTLM" offer without a token leaves *www
    // empty. The prefix is 23 characters long.
    const size_t w = head.find("WWW-Authenticate: NTLM ");
    if (w != std::string::npos) {
      const size_t from = w + 23;
      *www = head.substr(from, head.find("\r\n", from) - from);
    }
    // The status starts after the 9 characters of "HTTP/1.1 ", and atoi stops at the space behind
    // it.
    return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  }

 private:
  // Appends whatever one recv delivers. An orderly close (0) and an error (-1) both clear ok_,
  // which makes the load loop reconnect.
  bool More() {
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ok_ = false;
      return false;
    }
    data_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string data_;
  std::string last_answer_;
};

// One login on `client`; false when it was not answered 401 then 200.
bool Login(Client& client, const Hash16& v2_hash, const std::string& negotiate) {
  // Any value of the variable turns the messages on, even an empty one.
  const bool verbose = std::getenv("SERVE_LOAD_VERBOSE") != nullptr;
  std::string www;
  const int first = client.Get("NTLM " + negotiate, &www);
  if (first != 401) {
    if (verbose) {
      (void)std::fprintf(stderr, "NEGOTIATE answered %d\n", first);
    }
    return false;
  }
  const std::optional<host::Bytes> token = ns::DecodeBase64(www);
  ChallengeMessage challenge;
  if (!token || !ParseChallenge(*token, &challenge)) {
    if (verbose) {
      (void)std::fprintf(stderr, "no CHALLENGE in '%s'\n", www.c_str());
    }
    return false;
  }
  // The same client challenge goes into the blob and the LMv2 response. As a constant it adds no
  // random number generation to the timed login.
  const Challenge client_challenge = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes blob =
      ntlm_client::NtlmV2Blob(challenge.timestamp, client_challenge, challenge.target_info);
  // The response is computed over this blob and the server's challenge, so it has to be redone for
  // each login; that client work is part of the latency on all three endpoints.
  const Bytes nt = ntlm_client::NtlmV2Response(v2_hash, challenge.server_challenge, blob);
  const auto lm24 =
      ntlm_client::LmV2Response(v2_hash, challenge.server_challenge, client_challenge);
  const Bytes lm(lm24.begin(), lm24.end());
  // Domain and user must be the ones hashed into v2_hash, or the response does not match the names
  // sent with it.
  const std::string authenticate =
      ns::EncodeBase64(Authenticate(challenge.flags, lm, nt, kDomain, kUser));
  // This has to go over the same connection as the NEGOTIATE, because the server keeps the pending
  // challenge per connection.
  const int second = client.Get("NTLM " + authenticate, &www);
  if (second != 200 && verbose) {
    (void)std::fprintf(stderr, "AUTHENTICATE answered %d\n", second);
  }
  return second == 200;
}

// The rate and the percentiles cover successful logins only; failed ones are just counted.
struct Result {
  double logins_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long failed = 0;
};

// Each client starts its next login only when the last one is finished, so rate and latency are
// tied: 8 clients at 2 ms a login give at most about 4,000 logins/s.
Result Load(uint16_t port, int clients, double seconds) {
  // The password hashing happens once, ahead of the threads, which then only read the result.
  const Hash16 v2_hash = ntlm_client::NtowfV2(ntlm_client::NtHash("Password"), kUser, kDomain);
  const std::string negotiate = ns::EncodeBase64(Negotiate(kNegotiateFlags));
  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};
  // Each thread writes only its own element and the outer vectors never grow, so no lock is
  // needed; the totals are read after the joins.
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::vector<long> failed(static_cast<size_t>(clients), 0);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto client = std::make_unique<Client>(port);
      auto& mine = latencies[static_cast<size_t>(i)];
      // Room for 200,000 doubles, 1.6 MB per client, keeps reallocation out of the measured loop.
      mine.reserve(200000);
      while (!stop.load(std::memory_order_relaxed)) {
        // The reconnect comes before t0, so it is not part of a login's latency, though its time
        // still lowers the rate.
        if (!client->ok()) {
          client = std::make_unique<Client>(port);  // serve closed it (requests per connection)
        }
        const auto t0 = Clock::now();
        const bool ok = Login(*client, v2_hash, negotiate);
        const auto t1 = Clock::now();
        // The check comes after the login: one begun during the warm-up but finished inside the
        // window counts, one still running when the window closes does not.
        if (!measuring.load(std::memory_order_relaxed)) {
          continue;
        }
        if (ok) {
          mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        } else {
          ++failed[static_cast<size_t>(i)];
          // A refused connection fails at once; without this pause the thread would spin and take
          // CPU time from the other clients.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // connections up, caches warm
  measuring = true;
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  measuring = false;
  // The sleep can overrun, so the rate is divided by the time that really passed, not by
  // `seconds`.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  // A thread sees `stop` only between logins, so each join waits for the login in progress.
  for (std::thread& t : threads) {
    t.join();
  }
  std::vector<double> all;
  Result r;
  for (size_t i = 0; i < latencies.size(); ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    r.failed += failed[i];
  }
  std::sort(all.begin(), all.end());
  r.logins_per_second = static_cast<double>(all.size()) / elapsed;
  // With no successful login the percentiles stay 0, which main takes as "no base" for its ratios.
  // With 200 logins, p50 is index 100 and p99 index 198 of the sorted list.
  if (!all.empty()) {
    r.p50_ms = all[all.size() / 2];
    r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// The servers.

// The HTTP floor: the first request of a login gets `challenge` (a CHALLENGE serve sent), the
// second 200 with the user's name, as serve answers.
struct FloorState final : host::http::ConnectionState {
  bool challenged = false;
};

// `state` belongs to the connection and is null on its first request. The token in `authorization`
// is never looked at: requests that carry one simply alternate between 401 and 200.
host::HttpAnswer Floor(const std::string& challenge, std::optional<std::string_view> authorization,
                       std::unique_ptr<host::http::ConnectionState>& state) {
  if (!state) {
    state = std::make_unique<FloorState>();
  }
  // The cast holds because this function is the only one that fills `state`, always with a
  // FloorState.
  auto& connection = static_cast<FloorState&>(*state);
  host::HttpAnswer answer;
  answer.content_type = "text/plain";
  if (!authorization) {
    answer.status = 401;
    answer.headers.emplace_back("WWW-Authenticate", "NTLM");
    return answer;
  }
  if (!connection.challenged) {
    connection.challenged = true;
    answer.status = 401;
    answer.headers.emplace_back("WWW-Authenticate", "NTLM " + challenge);
    answer.body = "authentication required\n";
    return answer;
  }
  // Resetting the flag lets the next login on the same keep-alive connection start with a
  // CHALLENGE again.
  connection.challenged = false;
  answer.status = 200;
  answer.content_type = "text/plain; charset=utf-8";
  answer.body = "User\n";
  return answer;
}

// Port 0 means that the server did not start; pid can still name a process then, so a failed start
// needs Stop as well.
struct Serve {
  pid_t pid = -1;
  uint16_t port = 0;
};

// Start runs `argv` with its standard error to /dev/null (serve logs a line per login) and reads
// the port from its first line, "listening on HOST:PORT".
Serve Start(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe(out) != 0) {
    return {};
  }
  const pid_t pid = fork();
  // The child allocates memory before execv, which is sound only while the process has a single
  // thread; main therefore calls this before it starts the in-process server and the clients.
  if (pid == 0) {
    dup2(out[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    execv(args[0], args.data());
    // _exit skips the parent's exit handlers and stdio buffers that the child inherited. The
    // child's end closes the pipe, so the parent reads end of file and reports port 0.
    _exit(127);
  }
  // If the parent kept its write end open, the read below would never see end of file when the
  // child dies early.
  close(out[1]);
  std::string line;
  char c = 0;
  // Reading stops at the newline and blocks until the child has printed its first line, which is
  // how Start waits for the server to be ready.
  while (read(out[0], &c, 1) == 1 && c != '\n') {
    line += c;
  }
  close(out[0]);
  Serve s;
  s.pid = pid;
  const size_t colon = line.rfind(':');
  if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos) {
    s.port = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
  }
  return s;
}

void Stop(const Serve& s) {
  // The test matters: kill with pid -1, the default of Serve, would signal every process this user
  // may signal.
  if (s.pid > 0) {
    kill(s.pid, SIGTERM);
    waitpid(s.pid, nullptr, 0);
  }
}

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    return false;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first in the condition so that the file is closed even after a short write; it
  // also reports errors from flushing the buffer.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = VESKAR_HOST_PATH;
  std::string lean = VESKAR_LEAN_HTTP_PATH;
  std::string directory = VESKAR_SERVE_USERS;
  double seconds = 2;
  int samples = 3;
  int threads = 4;
  std::vector<int> client_counts = {1, 8, 64, 512};
  std::string table_path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--host=", 0) == 0) {
      host = a.substr(7);
    } else if (a.rfind("--lean=", 0) == 0) {
      lean = a.substr(7);
    } else if (a.rfind("--seconds=", 0) == 0) {
      seconds = std::max(0.1, std::atof(a.c_str() + 10));
    } else if (a.rfind("--samples=", 0) == 0) {
      samples = std::max(1, std::atoi(a.c_str() + 10));
    } else if (a.rfind("--threads=", 0) == 0) {
      threads = std::max(1, std::atoi(a.c_str() + 10));
    } else if (a.rfind("--clients=", 0) == 0) {
      client_counts.clear();
      // atoi stops at the comma and the pointer moves past it. An empty or invalid entry becomes
      // 1, so "1,,8" gives 1, 1 and 8.
      for (const char* p = a.c_str() + 10; *p != '\0';) {
        client_counts.push_back(std::max(1, std::atoi(p)));
        const char* comma = std::strchr(p, ',');
        p = comma ? comma + 1 : p + std::strlen(p);
      }
    } else if (a.rfind("--table=", 0) == 0) {
      table_path = a.substr(8);
    } else {
      (void)std::fprintf(stderr,
                         "usage: serve_load [--host=PATH] [--lean=PATH] [--seconds=S] "
                         "[--samples=K] [--clients=1,8,64,512] [--threads=N] [--table=FILE]\n");
      return 2;
    }
  }
  (void)signal(SIGPIPE, SIG_IGN);
  // 512 client threads must fit a 32-bit address space.
  pthread_attr_t attr;
  // The new default applies only to threads created later, so it must be set before any
  // std::thread. 512 stacks of 256 KiB take 128 MiB.
  if (pthread_attr_init(&attr) == 0) {
    (void)pthread_attr_setstacksize(&attr, 256 * 1024);
    (void)pthread_setattr_default_np(&attr);
    (void)pthread_attr_destroy(&attr);
  }

  // All three servers get the same thread count, otherwise the ratios would compare different
  // setups.
  const std::string t = std::to_string(threads);
  // Every client comes from 127.0.0.1: no per-address limit.
  const Serve serve = Start({host, "--directory", directory, "serve", "--port", "0", "--threads", t,
                             "--max-connections", "100000", "--max-connections-per-address", "0"});
  if (serve.port == 0) {
    (void)std::fprintf(stderr, "serve_load: %s serve did not start\n", host.c_str());
    Stop(serve);
    return 1;
  }
  // One login through serve: its CHALLENGE for the in-process floor, and its two answers, as they
  // came, for the lean floor.
  std::string challenge;
  std::string first_answer;
  std::string second_answer;
  {
    const Hash16 v2_hash = ntlm_client::NtowfV2(ntlm_client::NtHash("Password"), kUser, kDomain);
    Client probe(serve.port);
    std::string www;
    if (probe.Get("NTLM " + ns::EncodeBase64(Negotiate(kNegotiateFlags)), &www) != 401 ||
        www.empty()) {
      (void)std::fprintf(stderr, "serve_load: no CHALLENGE from serve\n");
      Stop(serve);
      return 1;
    }
    // The token stays in base64, ready for Floor to put into its header unchanged.
    challenge = www;
    first_answer = probe.last_answer();
    // The probe connection is left with its CHALLENGE unanswered, so the complete login uses a
    // fresh one.
    Client login(serve.port);
    if (!Login(login, v2_hash, ns::EncodeBase64(Negotiate(kNegotiateFlags)))) {
      (void)std::fprintf(stderr, "serve_load: serve refused the probe login\n");
      Stop(serve);
      return 1;
    }
    // The login's second Get has replaced the 401 as last answer, so this is the 200.
    second_answer = login.last_answer();
  }
  // A writable array, because mkdtemp replaces the X characters in place.
  char scratch[] = "/tmp/serve_load.XXXXXX";
  if (mkdtemp(scratch) == nullptr) {
    std::perror("serve_load: mkdtemp");
    Stop(serve);
    return 1;
  }
  const std::string first_path = std::string(scratch) + "/first";
  const std::string second_path = std::string(scratch) + "/second";
  Serve lean_floor;
  // The files are deleted as soon as Start returns, so the lean server must have read both before
  // it prints its first line. If a write fails, the port stays 0 and the check below ends the run.
  if (WriteFile(first_path, first_answer) && WriteFile(second_path, second_answer)) {
    lean_floor =
        Start({lean, "--threads=" + t, "--first=" + first_path, "--second=" + second_path});
  }
  (void)unlink(first_path.c_str());
  (void)unlink(second_path.c_str());
  (void)rmdir(scratch);
  if (lean_floor.port == 0) {
    (void)std::fprintf(stderr, "serve_load: %s did not start\n", lean.c_str());
    Stop(lean_floor);
    Stop(serve);
    return 1;
  }

  host::http::ServerOptions options;
  options.threads = static_cast<size_t>(threads);
  options.max_connections = 100000;
  host::http::Server floor(
      options, [&challenge](std::string_view, std::string_view,
                            std::optional<std::string_view> authorization, std::string_view,
                            std::unique_ptr<host::http::ConnectionState>& c,
                            std::span<const uint8_t> /*tls_end_point*/) {
        // `challenge` is captured by reference, so it must stay unchanged and alive for as long as
        // the server answers.
        return Floor(challenge, authorization, c);
      });
  std::string error;
  // Listen has to succeed before Run and before floor.port() is used for the load.
  if (!floor.Listen(&error)) {
    (void)std::fprintf(stderr, "serve_load: %s\n", error.c_str());
    Stop(lean_floor);
    Stop(serve);
    return 1;
  }
  std::thread floor_thread([&floor] { floor.Run(false); });

  const std::string load_before = LoadAverage();
  std::string rows;
  bool failures = false;
  for (int clients : client_counts) {
    // Per endpoint (lean floor, serve's HTTP server, serve) the samples' results.
    std::vector<Result> results[3];
    for (int k = 0; k < samples; ++k) {
      // The order is fixed by position: index 0 is the base of the ratios, index 2 is serve, and
      // kNames below follows the same order.
      const uint16_t ports[3] = {lean_floor.port, floor.port(), serve.port};
      for (int e = 0; e < 3; ++e) {
        results[e].push_back(Load(ports[e], clients, seconds));
        failures = failures || results[e].back().failed > 0;
        if (results[e].back().failed > 0) {
          (void)std::fprintf(stderr, "%d clients, endpoint %d: %ld logins failed\n", clients, e,
                             results[e].back().failed);
        }
      }
    }
    // A median rate of 0 for serve also fails the run, which catches logins that neither finished
    // nor failed within the window.
    failures = failures || Median([&] {
                             std::vector<double> v;
                             for (const Result& r : results[2]) {
                               v.push_back(r.logins_per_second);
                             }
                             return v;
                           }()) == 0;
    static const char* const kNames[3] = {"lean floor (epoll, no NTLM)",
                                          "serve's HTTP server, no NTLM", "serve, NTLMv2 login"};
    for (int e = 0; e < 3; ++e) {
      std::vector<double> rate;
      std::vector<double> p50;
      std::vector<double> p99;
      std::vector<double> p50_ratio;
      std::vector<double> rate_ratio;
      for (size_t k = 0; k < results[e].size(); ++k) {
        const Result& r = results[e][k];
        // Each sample is compared with the lean floor's sample of the same round, taken shortly
        // before, so slow drift in machine load largely cancels out. A p50 of 0.30 ms over 0.10 ms
        // gives 3.00.
        const Result& base = results[0][k];
        rate.push_back(r.logins_per_second);
        p50.push_back(r.p50_ms);
        p99.push_back(r.p99_ms);
        // Rounds in which the lean floor completed nothing are left out to avoid dividing by zero;
        // if none remain, Spread prints "-".
        if (base.p50_ms > 0 && base.logins_per_second > 0) {
          p50_ratio.push_back(r.p50_ms / base.p50_ms);
          rate_ratio.push_back(r.logins_per_second / base.logins_per_second);
        }
      }
      char row[512];
      (void)std::snprintf(row, sizeof row, "| %d | %s | %.0f | %.3f | %.3f | %s | %s |\n", clients,
                          kNames[e], Median(rate), Median(p50), Median(p99),
                          e == 0 ? "1" : Spread(p50_ratio).c_str(),
                          e == 0 ? "1" : Spread(rate_ratio).c_str());
      rows += row;
    }
  }
  // Stop must come before the join, which waits for Run to return.
  floor.Stop();
  floor_thread.join();
  Stop(lean_floor);
  Stop(serve);

  char head[512];
  (void)std::snprintf(head, sizeof head,
                      "%d io threads per server, %d samples of %.1f s per row, %u cores; load "
                      "average (1, 5, 15 min) %s before, %s after\n\n",
                      threads, samples, seconds, std::thread::hardware_concurrency(),
                      load_before.c_str(), LoadAverage().c_str());
  const std::string table = std::string(head) +
                            "| connections | endpoint | logins/s | p50 ms | p99 ms | p50 / lean "
                            "p50 | logins/s / lean logins/s |\n"
                            "|---:|---|---:|---:|---:|---:|---:|\n" +
                            rows;
  (void)std::printf("%s", table.c_str());
  // The table is already on standard output, so a failed write loses only the file, but it still
  // makes the exit status 1.
  if (!table_path.empty() && !WriteFile(table_path, table)) {
    std::perror(table_path.c_str());
    return 1;
  }
  return failures ? 1 : 0;
}
