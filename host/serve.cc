#include "serve.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "guard.h"
#include "http_auth.h"
#include "log.h"
#include "ntlmssp/acceptor.h"
#include "process.h"

namespace host {
namespace {

namespace ns = ntlmssp;

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;

// Limits of one connection.
constexpr time_t kReadTimeoutSeconds = 5;       // a client silent this long is dropped
constexpr time_t kKeepAliveTimeoutSeconds = 5;  // idle time between requests
constexpr size_t kKeepAliveMaxRequests = 16;
constexpr size_t kMaxBodySize = 64 * 1024;
constexpr size_t kMaxHeadersSize = 16 * 1024;  // all header lines together
constexpr size_t kPendingPerThread = 4;        // queued connections per worker before 503

// ---------------------------------------------------------------------------------------------
// Per-connection state.
//
// cpp-httplib hands each accepted connection to its task queue as one job that serves every
// request of that connection and then closes it. The queue below runs each job on one worker
// thread from start to end, so the handshake of a connection lives in thread-local state of the
// worker serving it, reset before the worker takes the next connection.

struct Connection {
  bool reject = false;  // the queue was full when the connection arrived
  HttpConnectionAuth auth;
};

// The worker's own connection state lives on its stack; the thread-local is a plain pointer to
// it. (A thread-local with a destructor registers that destructor on first use, and glibc aborts
// the process when that registration finds no memory.)
thread_local Connection* tls_connection = nullptr;

// ConnectionError notes the end of a connection on an error; the note is fixed text when the
// message cannot be put together.
void ConnectionError(const char* what) noexcept {
  try {
    log::Note(std::string("serve: a connection ended on an error: ") + what);
  } catch (...) {
    log::Note("serve: a connection ended on an error");
  }
}

class ConnectionQueue final : public httplib::TaskQueue {
 public:
  // `threads` workers serve connections; beyond `max_pending` waiting connections, one more
  // thread answers each new one with 503 and closes it, so that a burst gets a quick refusal
  // rather than a long wait.
  ConnectionQueue(size_t threads, size_t max_pending) : max_pending_(max_pending) {
    for (size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { Work(&jobs_, false); });
    }
    threads_.emplace_back([this] { Work(&rejects_, true); });
  }
  ConnectionQueue(const ConnectionQueue&) = delete;
  ConnectionQueue& operator=(const ConnectionQueue&) = delete;
  ~ConnectionQueue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      (jobs_.size() < max_pending_ ? jobs_ : rejects_).push_back(std::move(fn));
    }
    cv_.notify_all();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        return;
      }
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) {
      t.join();
    }
  }

 private:
  using Jobs = std::deque<std::function<void()>>;

  void Work(Jobs* jobs, bool reject) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this, jobs] { return stopping_ || !jobs->empty(); });
        if (jobs->empty()) {
          return;  // stopping, and every accepted connection was served
        }
        job = std::move(jobs->front());
        jobs->pop_front();
      }
      // An error (no memory) ends its connection only, never the server.
      Connection connection;  // wiped by its destructor, before the next connection
      connection.reject = reject;
      tls_connection = &connection;
      try {
        job();
      } catch (const std::exception& e) {
        ConnectionError(e.what());
      } catch (...) {
        ConnectionError("unknown error");
      }
      tls_connection = nullptr;
    }
  }

  const size_t max_pending_;
  std::mutex mu_;
  std::condition_variable cv_;
  Jobs jobs_;
  Jobs rejects_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------------------------
// Requests: the server's own limits, then the authentication front end.

class Handler {
 public:
  explicit Handler(const HttpAuth& auth) : auth_(auth) {}

  void operator()(const httplib::Request& req, httplib::Response& res) const {
    const std::string client = req.remote_addr + ":" + std::to_string(req.remote_port);
    HttpAnswer answer;
    if (!tls_connection || tls_connection->reject) {
      // httplib closes the connection after a response that says so.
      answer.status = 503;
      answer.body = "busy\n";
      answer.close = true;
      log::Line(client, "outcome busy reason \"too many connections\"");
    } else if (HeadersSize(req) > kMaxHeadersSize) {
      answer.status = 431;
      answer.body = "headers too large\n";
      log::Line(client, "outcome bad-request status 431 reason \"headers too large\"");
    } else {
      std::optional<std::string> authorization;
      if (req.has_header("Authorization")) {
        authorization = req.get_header_value("Authorization");
      }
      answer = auth_.Answer(authorization, tls_connection->auth, client);
      if (authorization) {
        OPENSSL_cleanse(authorization->data(), authorization->size());
      }
    }
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) {
      res.set_header(name.c_str(), value);
    }
    if (answer.close) {
      res.set_header("Connection", "close");
    }
    res.set_content(answer.body, answer.content_type.c_str());
  }

 private:
  static size_t HeadersSize(const httplib::Request& req) {
    size_t size = 0;
    for (const auto& [name, value] : req.headers) {
      size += name.size() + value.size() + 4;
    }
    return size;
  }

  const HttpAuth& auth_;
};

// cpp-httplib's default socket options add SO_REUSEPORT, with which a second server on a port
// already in use starts silently and the kernel splits the connections between the two. serve
// sets SO_REUSEADDR only.
void SocketOptions(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// PortInUse tells whether `port` on `bind` is taken, by binding a socket of its own to it (with
// SO_REUSEADDR only, as serve binds).
bool PortInUse(const std::string& bind, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, bind.c_str(), &address.sin_addr) != 1) {
    return false;  // not an IPv4 address: cpp-httplib's own bind decides
  }
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    return false;
  }
  SocketOptions(sock);
  const bool in_use =
      ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno == EADDRINUSE;
  close(sock);
  return in_use;
}

// TargetOf is --target, else the directory's domain (the first account's that has one) when it
// is 1-15 printable ASCII characters, else DOMAIN.
std::u16string TargetOf(const ServeSettings& settings, const Directory& directory) {
  std::string name = settings.target;
  if (name.empty()) {
    for (const Account& account : directory.accounts) {
      if (!account.domain.empty()) {
        name = account.domain;
        break;
      }
    }
  }
  bool usable = !name.empty() && name.size() <= 15;
  for (const char c : name) {
    usable =
        usable && static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7e;
  }
  if (!usable) {
    name = "DOMAIN";
  }
  return std::u16string(name.begin(), name.end());
}

ns::ChallengeMode ModeOf(const std::string& name) {
  return name == "ntlm2"    ? ns::ChallengeMode::kNtlm2
         : name == "ntlmv1" ? ns::ChallengeMode::kNtlmV1
                            : ns::ChallengeMode::kNtlmV2;
}

}  // namespace

int Serve(const ServeSettings& settings, bool trace, const Directory& directory,
          const framework::MethodLibrary& method) {
  ns::AcceptorContext context;
  context.mode = ModeOf(settings.challenge);
  context.level = settings.level;
  context.target = TargetOf(settings, directory);
  context.handshake_timeout = std::chrono::seconds(settings.handshake_timeout);
  context.trace = trace;
  context.directory = &directory;
  context.method = &method;
  if (std::string error; !WarmUpCrypto(&error)) {
    std::fprintf(stderr, "veskar-host: %s\n", error.c_str());
    return kExitUsage;
  }
  GuardSettings guard_settings;
  guard_settings.threshold = settings.guard_threshold;
  guard_settings.max_delay = std::chrono::seconds(settings.guard_max_delay);
  guard_settings.first_delay = std::min(guard_settings.first_delay, guard_settings.max_delay);
  Guard guard(guard_settings, [](const std::string& line) { log::Note(line); });
  context.gate = &guard;
  const HttpAuth auth(context);

  // SIGINT and SIGTERM stop the server; every thread started from here on blocks them and one
  // thread waits for them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);  // wakes the waiting thread when the server stops by itself
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  httplib::Server server;
  const auto threads = static_cast<size_t>(settings.threads);
  server.new_task_queue = [threads] {
    return new ConnectionQueue(threads, threads * kPendingPerThread);
  };
  server.set_read_timeout(kReadTimeoutSeconds, 0);
  server.set_write_timeout(kReadTimeoutSeconds, 0);
  server.set_keep_alive_timeout(kKeepAliveTimeoutSeconds);
  server.set_keep_alive_max_count(kKeepAliveMaxRequests);
  server.set_payload_max_length(kMaxBodySize);
  server.set_socket_options(SocketOptions);
  const Handler handler(auth);
  server.Get(R"(/.*)", std::cref(handler));
  server.Post(R"(/.*)", std::cref(handler));

  int port = settings.port;
  if (port != 0 && PortInUse(settings.bind, port)) {
    (void)std::fprintf(stderr, "veskar-host: port %d on %s is already in use\n", port,
                       settings.bind.c_str());
    return kExitUsage;
  }
  const bool bound = port == 0 ? (port = server.bind_to_any_port(settings.bind)) > 0
                               : server.bind_to_port(settings.bind, port);
  if (!bound) {
    (void)std::fprintf(stderr, "veskar-host: cannot listen on %s:%d\n", settings.bind.c_str(),
                       settings.port);
    return kExitUsage;
  }
  (void)std::printf("listening on %s:%d\n", settings.bind.c_str(), port);
  (void)std::fflush(stdout);
  log::Note("serve: challenge " + settings.challenge + ", level " + std::to_string(settings.level) +
            ", target " + ns::Utf16ToUtf8(context.target) + ", " +
            std::to_string(settings.threads) + " threads, handshake timeout " +
            std::to_string(settings.handshake_timeout) + " s, directory " + directory.source);
  if (settings.level < 5) {
    log::Note("serve: warning: level " + std::to_string(settings.level) + " lets in " +
              ns::KindsLetInBelowLevel5(settings.level) +
              " beside NTLMv2 and LMv2; level 5 (the default) verifies NTLMv2 and LMv2 only");
  }

  std::atomic<bool> signalled{false};
  std::thread waiter([&server, &signals, &signalled] {
    int sig = 0;
    sigwait(&signals, &sig);
    signalled = sig != SIGUSR1;
    server.stop();
  });
  const bool listened = server.listen_after_bind();
  pthread_kill(waiter.native_handle(), SIGUSR1);
  waiter.join();
  log::Note("serve: stopped");
  return listened || signalled ? kExitOk : kExitUsage;
}

}  // namespace host
