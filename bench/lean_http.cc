// lean_http: the least HTTP server that answers serve's two requests of a login, for serve_load's
// floor. Each thread has an epoll loop and a listening socket of its own on one loopback port
// (SO_REUSEPORT spreads the connections); a connection's first request gets the 401 answer, its
// second the 200 answer, and so on in turn, both read once from files and sent byte for byte as
// they are. It parses no more than the end of each request's header block (the load sends no
// bodies) and does no NTLM.
//
//   lean_http --threads=N --first=FILE --second=FILE   # prints "listening on 127.0.0.1:PORT"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// One connection: what has come in and not been answered, what is still to go out, and which of
// the two answers is next.
struct Connection {
  std::string in;
  std::string out;
  bool second = false;
};

class Loop {
 public:
  Loop(int listener, const std::string& first, const std::string& second)
      : listener_(listener), first_(first), second_(second) {}

  void Run() {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener_;
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, listener_, &ev) != 0) {
      std::perror("lean_http: epoll");
      std::exit(1);
    }
    epoll_event events[64];
    for (;;) {
      const int n = epoll_wait(ep, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listener_) {
          Accept(ep);
        } else {
          Serve(ep, fd, events[i].events);
        }
      }
    }
  }

 private:
  void Accept(int ep) {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        return;
      }
      const int one = 1;
      (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (static_cast<size_t>(fd) >= connections_.size()) {
        connections_.resize(static_cast<size_t>(fd) + 1);
      }
      connections_[static_cast<size_t>(fd)] = std::make_unique<Connection>();
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        Close(fd);
      }
    }
  }

  void Serve(int ep, int fd, uint32_t events) {
    Connection& c = *connections_[static_cast<size_t>(fd)];
    if ((events & EPOLLIN) != 0) {
      char chunk[16384];
      for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) {
          c.in.append(chunk, static_cast<size_t>(got));
          continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          Close(fd);
          return;
        }
        break;
      }
      // Every whole request gets the next answer.
      size_t from = 0;
      for (size_t end; (end = c.in.find("\r\n\r\n", from)) != std::string::npos; from = end + 4) {
        c.out += c.second ? second_ : first_;
        c.second = !c.second;
      }
      c.in.erase(0, from);
    }
    while (!c.out.empty()) {
      const ssize_t sent = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          Close(fd);
          return;
        }
        break;
      }
      c.out.erase(0, static_cast<size_t>(sent));
    }
    epoll_event ev{};
    ev.events = c.out.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT;
    ev.data.fd = fd;
    (void)epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
  }

  void Close(int fd) {
    connections_[static_cast<size_t>(fd)].reset();
    close(fd);
  }

  const int listener_;
  const std::string& first_;
  const std::string& second_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

// Listener opens a listening socket on 127.0.0.1:`port` (0: any free port) that shares its port.
int Listener(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 4096) != 0) {
    std::perror("lean_http: listen");
    std::exit(1);
  }
  return fd;
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return f.good() || f.eof();
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 4;
  std::string first;
  std::string second;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    bool ok = true;
    if (a.rfind("--threads=", 0) == 0) {
      threads = std::max(1, std::atoi(argv[i] + 10));
    } else if (a.rfind("--first=", 0) == 0) {
      ok = ReadFile(argv[i] + 8, &first);
    } else if (a.rfind("--second=", 0) == 0) {
      ok = ReadFile(argv[i] + 9, &second);
    } else {
      ok = false;
    }
    if (!ok) {
      (void)std::fprintf(stderr, "usage: lean_http --threads=N --first=FILE --second=FILE\n");
      return 2;
    }
  }
  if (first.empty() || second.empty()) {
    (void)std::fprintf(stderr, "lean_http: both answers are needed\n");
    return 2;
  }
  (void)std::signal(SIGPIPE, SIG_IGN);
  std::vector<int> listeners = {Listener(0)};
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  (void)getsockname(listeners[0], reinterpret_cast<sockaddr*>(&addr), &length);
  const uint16_t port = ntohs(addr.sin_port);
  while (static_cast<int>(listeners.size()) < threads) {
    listeners.push_back(Listener(port));
  }
  (void)std::printf("listening on 127.0.0.1:%u\n", port);
  (void)std::fflush(stdout);
  std::vector<std::thread> loops;
  loops.reserve(listeners.size());
  for (int fd : listeners) {
    loops.emplace_back([fd, &first, &second] { Loop(fd, first, second).Run(); });
  }
  for (std::thread& t : loops) {
    t.join();
  }
  return 0;
}
