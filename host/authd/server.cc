/*
 * Opens the daemon's listening socket and turns each connection admitted on it into a loop of
 * request and answer. Listen must succeed before Start, which begins a chain with one accept
 * pending at a time. A connection reads a header and a body, has the service work on the decoded
 * message in the same io thread, and writes the answer before it waits for another frame. Server
 * and connections share the service and a count of open connections.
 */
#include "authd/server.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "acceptor/daemon_protocol.h"

namespace host::authd {
namespace asio = boost::asio;
using Stream = asio::local::stream_protocol;
using acceptor::DecodeConclude;
using acceptor::DecodeLogin;
using acceptor::Encode;
using acceptor::Frame;
using acceptor::Header;
using acceptor::kHeaderSize;
using acceptor::MessageType;
using acceptor::ParseHeader;

namespace {

constexpr int kSystemdFirstFd = 3;

// ListenFdFromSystemd returns the socket systemd passed this process, or -1.
int ListenFdFromSystemd() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  // systemd sets LISTEN_PID to the process the sockets are meant for, so variables merely
  // inherited from a parent do not match. They are removed below so that a child does not take the
  // descriptor for its own.
  if (pid == nullptr || fds == nullptr || std::atol(pid) != static_cast<long>(getpid()) ||
      std::atoi(fds) < 1) {
    return -1;
  }
  (void)unsetenv("LISTEN_PID");
  (void)unsetenv("LISTEN_FDS");
  (void)unsetenv("LISTEN_FDNAMES");
  return kSystemdFirstFd;
}

// SomeoneListens says whether a process accepts connections on the socket at `path`.
bool SomeoneListens(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // A socket file whose listener is gone refuses the connection, so success here tells a running
  // daemon from a leftover file. The probe closes at once without sending a frame.
  const bool live = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  (void)close(fd);
  return live;
}

}  // namespace

// Serves one front end as a cycle: WaitForFrame, ReadHeader, ReadBody, Handle, and back. Each
// pending handler holds a shared pointer to the connection, so it lives while an operation is
// outstanding and is destroyed when the last handler ends without starting another. It must be
// owned by a shared_ptr before Start.
class Server::Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A connection outlives its server when the io context is destroyed after it: it holds the
  // service (which outlives the io context), the log and the count, never the server.
  Connection(Service& service, LogSink log, std::shared_ptr<std::atomic<size_t>> count,
             Stream::socket socket)
      : service_(service),
        log_(std::move(log)),
        count_(std::move(count)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    service_.Disconnected(peer_);
    --*count_;
  }

  void Start(uint64_t id) {
    peer_.connection = id;
    ucred cred{};
    socklen_t size = sizeof cred;
    if (getsockopt(socket_.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0) {
      peer_.pid = cred.pid;
      peer_.uid = static_cast<int>(cred.uid);
      peer_.gid = static_cast<int>(cred.gid);
    }
    WaitForFrame();
  }

 private:
  // Waits for data without reading it, so the frame timer is not yet running while the front end
  // is idle. A closed peer also wakes this wait; the read in ReadHeader then fails and ends the
  // cycle.
  void WaitForFrame() {
    socket_.async_wait(Stream::socket::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                         if (!ec) {
                           self->ReadHeader();
                         }
                       });
  }

  void ReadHeader() {
    // This one timer covers header and body together. Its handler holds the connection too, so the
    // reads cancel it when they end; otherwise a departed front end would count against the limit
    // until the 10 s had passed.
    timer_.expires_after(kFrameTimeout);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) {
        self->Drop("a frame took longer than " + std::to_string(kFrameTimeout.count()) + " s");
      }
    });
    asio::async_read(socket_, asio::buffer(header_),
                     [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                       if (ec) {
                         self->timer_.cancel();
                         return;  // the front end went away
                       }
                       self->ReadBody();
                     });
  }

  void ReadBody() {
    std::string error;
    const std::optional<Header> header = ParseHeader(header_, &error);
    // Handle takes anything that is neither a login nor an info request for a conclude, so the
    // types that only the daemon sends have to be stopped here. A new message type needs a branch
    // there.
    if (!header || header->type == MessageType::kAnswer ||
        header->type == MessageType::kConcluded || header->type == MessageType::kInfo) {
      Drop(header ? std::string("a frame only the daemon sends") : error);
      return;
    }
    type_ = header->type;
    body_.assign(header->length, 0);
    if (body_.empty()) {
      timer_.cancel();
      Handle();
      return;
    }
    asio::async_read(socket_, asio::buffer(body_),
                     [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                       self->timer_.cancel();
                       if (!ec) {
                         self->Handle();
                       }
                     });
  }

  void Handle() {
    std::string error;
    if (type_ == MessageType::kLogin) {
      const std::optional<LoginMessage> login = DecodeLogin(body_, &error);
      if (!login) {
        Drop(error);
        return;
      }
      // Run is called directly and occupies this io thread until it returns, so --threads bounds
      // how many logins run at once. The frame timer is already cancelled, so the login's duration
      // does not count against it.
      out_ = Encode(service_.Run(*login, peer_));
    } else if (type_ == MessageType::kInfoRequest) {
      out_ = Encode(service_.Info());
    } else {
      const std::optional<ConcludeMessage> conclude = DecodeConclude(body_, &error);
      if (!conclude) {
        Drop(error);
        return;
      }
      out_ = Encode(service_.Conclude(*conclude, peer_));
    }
    // Swapping with an empty temporary gives up the request's storage, which clear() could keep.
    // The answer in out_ has to stay until the write completes, since asio::buffer only refers to
    // it.
    Frame().swap(body_);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                        Frame().swap(self->out_);
                        if (!ec) {
                          self->WaitForFrame();
                        }
                      });
  }

  void Drop(const std::string& why) {
    log_(Level::kNotice, "connection of pid " + std::to_string(peer_.pid) + " uid " +
                             std::to_string(peer_.uid) + " closed: " + why);
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  Service& service_;
  const LogSink log_;
  const std::shared_ptr<std::atomic<size_t>> count_;
  Stream::socket socket_;
  asio::steady_timer timer_;
  Peer peer_;
  std::array<uint8_t, kHeaderSize> header_{};
  MessageType type_ = MessageType::kLogin;
  Frame body_;
  Frame out_;
};

Server::Server(asio::io_context& io, Service& service, LogSink log)
    : io_(io),
      service_(service),
      log_(std::move(log)),
      acceptor_(io),
      retry_(io),
      connections_(std::make_shared<std::atomic<size_t>>(0)) {}

Server::~Server() {
  Stop();
}

bool Server::Listen(const SocketOptions& options, std::string* where, std::string* error) {
  boost::system::error_code ec;
  if (const int fd = ListenFdFromSystemd(); fd >= 0) {
    // created_path_ stays empty on this route, so Stop does not remove a socket file that belongs
    // to systemd.
    acceptor_.assign(Stream(), fd, ec);
    if (ec) {
      *error = "cannot take the socket systemd passed: " + ec.message();
      return false;
    }
    *where = "the socket systemd passed";
    return true;
  }
  const std::string& path = options.path;
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    *error = "the socket path is empty or longer than " +
             std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes: " + path;
    return false;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return false;
    }
    if (SomeoneListens(path)) {
      *error = "another process already listens on " + path;
      return false;
    }
    (void)unlink(path.c_str());  // a socket left by a daemon that did not stop cleanly
  }
  if (const size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    const std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = "cannot create " + folder + ": " + std::strerror(errno);
      return false;
    }
  }
  acceptor_.open(Stream(), ec);
  if (!ec) {
    // The socket file is created with the mode the umask leaves; no moment of a wider one.
    const mode_t old_mask = umask(static_cast<mode_t>(~options.mode) & 0777);
    acceptor_.bind(Stream::endpoint(path), ec);
    (void)umask(old_mask);
  }
  if (!ec) {
    // Recorded as soon as bind has made the file, so that a failure in a later step still has it
    // removed by the destructor through Stop.
    created_path_ = path;
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    *error = "cannot listen on " + path + ": " + ec.message();
    return false;
  }
  if (chmod(path.c_str(), options.mode) != 0) {
    *error = "cannot set the mode of " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!options.group.empty()) {
    if (const group* g = getgrnam(options.group.c_str()); g == nullptr) {
      log_(Level::kWarning, "no group " + options.group + ": " + path +
                                " keeps the daemon's group; front ends need to run in it");
    } else if (chown(path.c_str(), static_cast<uid_t>(-1), g->gr_gid) != 0) {
      *error = "cannot give " + path + " to group " + options.group + ": " + std::strerror(errno);
      return false;
    }
  }
  *where = path;
  return true;
}

void Server::Start() {
  Accept();
}

// May be called twice, as by the stop signal and then the destructor: the path is cleared after
// the first unlink. Connections already open are left alone.
void Server::Stop() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  if (!created_path_.empty()) {
    (void)unlink(created_path_.c_str());
    created_path_.clear();
  }
}

void Server::Accept() {
  // The new socket gets a strand of its own, and the connection's timer uses the same executor, so
  // the handlers of one connection never run at the same moment and its fields need no lock.
  acceptor_.async_accept(
      asio::make_strand(io_), [this](const boost::system::error_code& ec, Stream::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
          return;
        }
        if (ec) {
          // Out of descriptors or memory: try again shortly rather than spin.
          retry_.expires_after(std::chrono::milliseconds(100));
          retry_.async_wait([this](const boost::system::error_code& wait_ec) {
            if (!wait_ec) {
              Accept();
            }
          });
          return;
        }
        {
          // The next accept starts at the end of this handler, so the check and the increment
          // cannot race with another accept, and full_logged_ needs no lock. The warning is logged
          // once per full spell: the next admitted connection resets the flag.
          if (connections_->load() >= kMaxConnections) {
            if (!full_logged_) {
              log_(Level::kWarning, "at the limit of " + std::to_string(kMaxConnections) +
                                        " connections: refusing new ones");
              full_logged_ = true;
            }
            boost::system::error_code ignored;
            socket.close(ignored);
          } else {
            full_logged_ = false;
            ++*connections_;
            std::make_shared<Connection>(service_, log_, connections_, std::move(socket))
                ->Start(next_connection_++);
          }
        }
        Accept();
      });
}

}  // namespace host::authd
