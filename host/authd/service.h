// The logins of veskar-authd: the framework's part for every front end at once. It holds the
// directory (swapped whole on reload), the method, the guard and the grace-login ledger; a login
// runs the method once on the front end's request record with the directory's password answers,
// and waits for its final outcome (the front end's checks after the method) before the guard
// counts it and a grace login is spent.
//
// A user who is not in the directory costs what a known user with a wrong password costs: the
// method runs on a throwaway password, and the answer and the log line are those of a refusal by
// the method.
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

#include "authd/ledger.h"
#include "authd/protocol.h"
#include "directory.h"
#include "framework.h"
#include "guard.h"

namespace host::authd {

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
  // Disconnected fails the logins the connection left unconcluded.
  void Disconnected(const Peer& peer) noexcept;
  // ExpireStale fails the logins not concluded within kConcludeTimeout (called now and then).
  void ExpireStale() noexcept;

 private:
  struct Pending {
    uint64_t connection = 0;
    std::string lookup_user;
    std::string lookup_domain;
    std::string client;
    std::string line;       // the log line's opening: who, from where, which user
    std::string grace_key;  // the ledger's key when a grace login is held, else empty
    int32_t granted = 0;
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
