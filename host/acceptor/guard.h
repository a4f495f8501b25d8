// The guard against password guessing: a LoginGate that counts failed logins in memory under three
// keys, each with a threshold of its own:
//   - a user at an address (IPv6 addresses by their /64 prefix): one guesser at one user;
//   - an address, whatever the users: one guesser trying many users;
//   - a user, whatever the addresses: many guessers at one user.
// Past its threshold a key's attempts are refused with a retry-after that doubles with each further
// failure, so that guessing slows to a trickle while every other user and address is served as
// before. A refusal costs no worker any waiting.
//
// The guard cannot be turned against the users it protects:
//   - the per-user limit does not refuse a user at an address where that user recently logged in
//     (a familiar address), so a guesser elsewhere cannot keep the user out;
//   - a success ends only the run of its own user at its own address: it never resets the count of
//     its address or of its user, which may be holding another guesser back;
//   - a key holding a count is never pushed out to make room: when the table is full, a login that
//     would need a new key is refused (and the guard says so in the log) until keys age out,
//     unless the user logs in from an address familiar to it.
// An address that is not an IP address (a helper's "helper", say) is counted only with its user.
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
  // Failures of one user at one address before that user's attempts from there are refused;
  // 0 switches the guard off.
  int threshold = 5;
  // Failures of one user from any addresses before the user is refused at every address that is
  // not familiar to it.
  int user_threshold = 10;
  // Failures from one address, whatever the users, before the address is refused.
  int address_threshold = 20;
  // The retry-after that the threshold-th failure sets; each further failure doubles it, up to
  // max_delay.
  std::chrono::seconds first_delay{1};
  std::chrono::seconds max_delay{300};
  // A key without a failed or refused attempt for this long, and no longer locked, is forgotten:
  // its count starts again at 0, and its burst (if any) ends with its summary line.
  std::chrono::seconds forget_after{900};
  // How long a successful login keeps its address familiar to its user.
  std::chrono::seconds familiar_for{std::chrono::hours(24 * 7)};
  // At most this many counted keys (users at addresses, users, addresses) are held.
  size_t max_entries = 100000;
  // At most this many users with familiar addresses are held (the least recently successful
  // first out: forgetting one costs its user only the exemption).
  size_t max_familiar_users = 100000;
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

  // UserKey is the user's name in ASCII lower case (the directory's identity: user names are
  // unique ignoring ASCII case, whatever the domain). Addresses are keyed by AddressKey
  // (base/address.h).
  static std::string UserKey(std::string_view user);

 private:
  enum class Kind { kPair, kUser, kAddress };
  struct Entry {
    int failures = 0;  // failed logins since the key was last forgotten or its pair succeeded
    Clock::time_point locked_until{};
    Clock::time_point last_seen{};
    // The burst: from the failure that reached the threshold to the entry's end.
    bool in_burst = false;
    Clock::time_point burst_start{};
    long long burst_failures = 0;  // failed logins of the run, from its first
    long long burst_refused = 0;
    std::set<std::string> others;  // the addresses of a user's burst, the users of an address's
    bool others_overflow = false;
    std::list<std::pair<Kind, std::string>>::iterator lru;
  };
  using Table = std::unordered_map<std::string, Entry>;
  struct Familiar {
    std::vector<std::pair<std::string, Clock::time_point>> addresses;  // most recent last
    std::list<std::string>::iterator lru;
  };
  // The keys of one login.
  struct Keys {
    std::string user;
    std::optional<std::string> address;
    std::string pair;
    std::string other_of_user;  // what a user's burst lists: the address, or the client as given
  };

  Keys KeysOf(std::string_view user, std::string_view client) const;
  Table& TableOf(Kind kind);
  int ThresholdOf(Kind kind) const;
  bool IsFamiliar(const Keys& keys, Clock::time_point now);
  void AddFamiliar(const Keys& keys, Clock::time_point now);
  // Refused returns the seconds left on `key`'s lock and counts a refusal, or nullopt.
  std::optional<int> Refused(Kind kind, const std::string& key, Clock::time_point now);
  void Fail(Kind kind, const std::string& key, const std::string& other, Clock::time_point now);
  void Forget(Kind kind, Table::iterator it, Clock::time_point now,
              std::vector<std::string>* lines);
  void Touch(Entry& entry, Clock::time_point now);
  static void EndBurst(Entry& entry);
  void Sweep(Clock::time_point now, std::vector<std::string>* lines);
  // RoomFor says whether a failure of `keys` would fit in the table; else it sets `wait` to the
  // seconds until the oldest key may be forgotten and (once per burst) logs the refusal.
  bool RoomFor(const Keys& keys, Clock::time_point now, int* wait, std::vector<std::string>* lines);
  std::string Summary(Kind kind, const std::string& key, const Entry& entry,
                      Clock::time_point now) const;
  void Emit(const std::vector<std::string>& lines) const;

  const GuardSettings settings_;
  const LogLine log_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  Table pairs_;
  Table users_;
  Table addresses_;
  // Least recently seen first.
  std::list<std::pair<Kind, std::string>> lru_;
  std::unordered_map<std::string, Familiar> familiar_;
  std::list<std::string> familiar_lru_;  // least recently successful user first
  Clock::time_point last_sweep_{};
  // Logins refused because the table was full, since the last line that said so.
  bool full_ = false;
  long long full_refused_ = 0;
};

}  // namespace host

#endif  // VESKAR_HOST_GUARD_H_
