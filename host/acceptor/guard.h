// The guard against password guessing: a LoginGate that counts consecutive failed logins per
// user and per client address, in memory. Past a threshold, further attempts for that user or
// from that address are refused with a retry-after that doubles with each further failure, so that
// guessing slows to a trickle while every other user and address is served as before. A refusal
// costs no worker any waiting (a delay held on the connection would tie up the server's workers).
// One summary line per burst goes to the log.
#ifndef VESKAR_HOST_GUARD_H_
#define VESKAR_HOST_GUARD_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "acceptor/acceptor.h"

namespace host {

// The guard's settings; front ends bind their options to these.
struct GuardSettings {
  // Consecutive failures of one user, or from one address, before its attempts are refused;
  // 0 switches the guard off.
  int threshold = 5;
  // The retry-after that the threshold-th failure sets; each further failure doubles it, up to
  // max_delay.
  std::chrono::seconds first_delay{1};
  std::chrono::seconds max_delay{300};
  // A user or address without a failed or refused attempt for this long is forgotten: its count
  // starts again at 0, and its burst (if any) ends with its summary line.
  std::chrono::seconds forget_after{900};
  // At most this many users and addresses are tracked; beyond it the least recently seen is
  // forgotten first.
  size_t max_entries = 100000;
};

class Guard final : public acceptor::LoginGate {
 public:
  using Clock = std::chrono::steady_clock;
  using LogLine = std::function<void(const std::string&)>;

  // `log` takes the summary lines (it is called without the guard's lock held); `now` is the
  // clock, for tests.
  explicit Guard(GuardSettings settings, LogLine log = nullptr,
                 std::function<Clock::time_point()> now = Clock::now);
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  // Ends every open burst with its summary line.
  ~Guard() override;

  std::optional<int> Admit(std::string_view user, std::string_view domain,
                           std::string_view client) override;
  void Record(std::string_view user, std::string_view domain, std::string_view client,
              bool authenticated) override;

  // Flush ends every open burst now, with its summary line (at shutdown).
  void Flush();

  // AddressOf is the address part of a client's "host:port" or "[v6]:port" (the key for counting
  // per address); UserKey is the user's name in ASCII lower case (the directory's identity: user
  // names are unique ignoring ASCII case, whatever the domain).
  static std::string AddressOf(std::string_view client);
  static std::string UserKey(std::string_view user);

 private:
  struct Entry {
    int failures = 0;  // consecutive failed logins
    Clock::time_point locked_until{};
    Clock::time_point last_seen{};
    // The burst: from the failure that reached the threshold to the entry's end.
    bool in_burst = false;
    Clock::time_point burst_start{};
    long long burst_failures = 0;  // failed logins of the run, from its first
    long long burst_refused = 0;
    std::set<std::string> others;  // the addresses of a user's burst, the users of an address's
    bool others_overflow = false;
    std::list<std::string>::iterator lru;
  };
  using Table = std::unordered_map<std::string, Entry>;

  // Refused returns the seconds left on `key`'s lock and counts a refusal, or nullopt.
  std::optional<int> Refused(Table& table, const std::string& key, Clock::time_point now);
  void Fail(Table& table, const std::string& key, const std::string& other, Clock::time_point now,
            std::vector<std::string>* lines);
  void Forget(Table& table, Table::iterator it, Clock::time_point now,
              std::vector<std::string>* lines);
  void Touch(Entry& entry, Clock::time_point now);
  static void EndBurst(Entry& entry);
  void Sweep(Clock::time_point now, std::vector<std::string>* lines);
  std::string Summary(const std::string& key, bool is_user, const Entry& entry,
                      Clock::time_point now) const;
  void Emit(const std::vector<std::string>& lines) const;

  const GuardSettings settings_;
  const LogLine log_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  Table users_;
  Table addresses_;
  // Least recently seen first; entries are "u" or "a" followed by the key.
  std::list<std::string> lru_;
  Clock::time_point last_sweep_{};
};

}  // namespace host

#endif  // VESKAR_HOST_GUARD_H_
