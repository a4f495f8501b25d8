// The local stream socket of veskar-authd: one connection per front end process, each carrying
// frames of the protocol one after the other, served by the io threads of an Asio context. A
// connection may stay idle for as long as its front end lives; once a frame's first byte is there,
// the whole frame must arrive within the frame timeout. The peer's credentials (SO_PEERCRED) name
// it in the log.
#ifndef VESKAR_HOST_AUTHD_SERVER_H_
#define VESKAR_HOST_AUTHD_SERVER_H_

#include <sys/types.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "authd/service.h"

namespace host::authd {

struct SocketOptions {
  std::string path;
  mode_t mode = 0660;
  // The group that may connect; when it does not exist the socket keeps the daemon's group (with
  // a warning).
  std::string group = "veskar";
};

class Server {
 public:
  static constexpr size_t kMaxConnections = 4096;
  static constexpr std::chrono::seconds kFrameTimeout{10};

  Server(boost::asio::io_context& io, Service& service, LogSink log);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Listen takes the socket systemd passed (LISTEN_FDS) when there is one, else creates `options`'
  // socket: a stale socket at the path is replaced, a live one (another daemon) or any other file
  // is an error. `where` says which it took.
  bool Listen(const SocketOptions& options, std::string* where, std::string* error);
  // Start accepts connections on the io context's threads; Stop closes the listening socket.
  void Start();
  void Stop();

  size_t connections() const { return connections_->load(); }

 private:
  class Connection;
  void Accept();

  boost::asio::io_context& io_;
  Service& service_;
  const LogSink log_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::string created_path_;         // the socket file this server made, removed when it stops
  boost::asio::steady_timer retry_;  // after a failed accept
  std::shared_ptr<std::atomic<size_t>> connections_;
  std::atomic<uint64_t> next_connection_{1};
  bool full_logged_ = false;
};

}  // namespace host::authd

#endif  // VESKAR_HOST_AUTHD_SERVER_H_
