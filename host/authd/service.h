// The logins of veskar-authd: the framework's part for every front end at once. It holds the
// directory (swapped whole on reload), the method, the guard and the grace-login ledger, and runs
// each login through the host's InProcessLoginService over them: the method once on the front
// end's request record with the directory's password answers (a throwaway password for a user
// not in the directory). A login the method accepted waits for its final outcome (the front end's
// checks after the method) before the guard counts it and a grace login is spent; one never
// concluded, or whose connection goes, counts as a failure.
#ifndef VESKAR_HOST_AUTHD_SERVICE_H_
#define VESKAR_HOST_AUTHD_SERVICE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "acceptor/daemon_protocol.h"
#include "acceptor/guard.h"
#include "acceptor/login_service.h"
#include "authd/ledger.h"
#include "base/directory.h"
#include "base/password_source.h"
#include "framework.h"

namespace host::authd {

using acceptor::AnswerMessage;
using acceptor::ConcludedMessage;
using acceptor::ConcludeMessage;
using acceptor::InfoMessage;
using acceptor::LoginMessage;

enum class Level { kDebug, kInfo, kNotice, kWarning, kError };
using LogSink = std::function<void(Level, const std::string&)>;

// A directory with an index by user name (ASCII lower case), so that a lookup costs the same
// whether the user is there or not, whatever the directory's size.
struct IndexedDirectory {
  explicit IndexedDirectory(Directory loaded);
  const Account* Find(std::string_view user, std::string_view domain) const;

  Directory directory;
  std::unordered_map<std::string, size_t> by_user;
};

// Who is asking: the peer's credentials from the socket, for the log.
struct Peer {
  uint64_t connection = 0;
  int pid = -1;
  int uid = -1;
  int gid = -1;
};

class Service {
 public:
  // A login the method accepted and that is never concluded counts as a failure after this long.
  static constexpr std::chrono::seconds kConcludeTimeout{60};

  Service(const framework::MethodLibrary& method, Guard* guard, GraceLedger* ledger, LogSink log);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // SetDirectory puts a new directory in force for the logins that start after it.
  void SetDirectory(std::shared_ptr<const IndexedDirectory> directory);
  std::shared_ptr<const IndexedDirectory> directory() const;

  // Run runs one login. Never throws.
  AnswerMessage Run(const LoginMessage& request, const Peer& peer) noexcept;
  // Conclude takes the final outcome of a login that connection `peer` ran.
  ConcludedMessage Conclude(const ConcludeMessage& message, const Peer& peer) noexcept;
  // Info is what a front end needs before its first login: the directory's domain.
  InfoMessage Info() const;
  // Disconnected fails the logins the connection left unconcluded.
  void Disconnected(const Peer& peer) noexcept;
  // ExpireStale fails the logins not concluded within kConcludeTimeout (called now and then).
  void ExpireStale() noexcept;

 private:
  class LedgerSource;
  struct Pending {
    uint64_t connection = 0;
    std::shared_ptr<LedgerSource> source;  // the directory the login ran on
    acceptor::LoginResult result;          // without its key and trace lines
    std::string line;                      // the log line's opening: who, from where, which user
    std::chrono::steady_clock::time_point deadline;
  };
  void Settle(Pending& pending, bool authenticated, const std::string& reason) noexcept;

  const framework::MethodLibrary& method_;
  Guard* const guard_;
  GraceLedger* const ledger_;
  const LogSink log_;
  mutable std::mutex directory_mu_;
  std::shared_ptr<const IndexedDirectory> directory_;
  std::mutex pending_mu_;
  std::map<uint64_t, Pending> pending_;
  uint64_t next_ticket_;
};

}  // namespace host::authd

#endif  // VESKAR_HOST_AUTHD_SERVICE_H_
