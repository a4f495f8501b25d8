/*
 * Counts failed logins in three hash tables (user at address, user, address) and turns the counts
 * into growing lock times. A login passes through Admit before its method runs and through Record
 * with the outcome; both derive the same keys, so a lock set by one is found by the other. One
 * list, ordered by last attempt, runs through all three tables and drives both expiry and the wait
 * reported when the table is full. All counters change under one mutex, while log lines are
 * gathered in a local vector and written after it is released.
 */
#include "acceptor/guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/address.h"
#include "base/text.h"

namespace host {
namespace {

constexpr size_t kMaxOthers = 1000;     // distinct addresses (or users) named per burst
constexpr size_t kFamiliarPerUser = 8;  // the most recent addresses of a user's successes
constexpr char kPairSeparator = '\0';   // user names never hold a zero (records end them so)

int SecondsUntil(Guard::Clock::time_point then, Guard::Clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(then - now).count();
  return static_cast<int>(std::clamp<long long>(left, 1, 1 << 30));
}

}  // namespace

Guard::Guard(GuardSettings settings, LogLine log, std::function<Clock::time_point()> now)
    : settings_(settings), log_(std::move(log)), now_(std::move(now)) {}

Guard::~Guard() {
  Flush();
}

std::string Guard::UserKey(std::string_view user) {
  return LowerAscii(user);
}

// The pair is always keyed, by the text of ClientAddress when the client has no address key.
// Joining with a zero keeps different pairs apart: "ab" with "c" and "a" with "bc" would otherwise
// make one key.
Guard::Keys Guard::KeysOf(std::string_view user, std::string_view client) const {
  Keys keys;
  keys.user = UserKey(user);
  keys.address = AddressKey(client);
  keys.other_of_user = keys.address ? *keys.address : ClientAddress(client);
  keys.pair = keys.user + kPairSeparator + keys.other_of_user;
  return keys;
}

// A table per kind keeps a user whose name reads like an address from sharing that address's
// count.
Guard::Table& Guard::TableOf(Kind kind) {
  return kind == Kind::kPair ? pairs_ : kind == Kind::kUser ? users_ : addresses_;
}

int Guard::ThresholdOf(Kind kind) const {
  return kind == Kind::kPair   ? settings_.threshold
         : kind == Kind::kUser ? settings_.user_threshold
                               : settings_.address_threshold;
}

std::optional<int> Guard::Admit(std::string_view user, std::string_view /*domain*/,
                                std::string_view client) {
  // The pair threshold alone switches the whole guard off; Record makes the same test, so nothing
  // is counted either.
  if (settings_.threshold <= 0) {
    return std::nullopt;
  }
  const Keys keys = KeysOf(user, client);  // of the login alone: made before the lock
  std::vector<std::string> lines;
  std::optional<int> wait;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = now_();
    // Sweeping before the checks lets keys that have aged out free their places for this very
    // login.
    Sweep(now, &lines);
    std::optional<int> by_user;
    // The lock and the familiar address are tested before calling Refused, because Refused counts
    // a refusal: a user let through by the exemption must not be counted as refused.
    if (const auto it = users_.find(keys.user);
        it != users_.end() && now < it->second.locked_until && !IsFamiliar(keys, now)) {
      by_user = Refused(Kind::kUser, keys.user, now);
    }
    // The pair and address checks run even when the user is already refused, so each locked key
    // counts the attempt and stays fresh in the list.
    const std::optional<int> by_pair = Refused(Kind::kPair, keys.pair, now);
    const std::optional<int> by_address =
        keys.address ? Refused(Kind::kAddress, *keys.address, now) : std::nullopt;
    if (by_user || by_pair || by_address) {
      // The longest of the waits is reported, since a retry after a shorter one would still meet
      // another lock.
      wait = std::max({by_user.value_or(0), by_pair.value_or(0), by_address.value_or(0)});
    } else if (int full_wait = 0;
               !IsFamiliar(keys, now) && !RoomFor(keys, now, &full_wait, &lines)) {
      // A user at an address where it recently logged in is let in even then: a flood of fresh
      // keys cannot keep known users out, and its failures add keys only for such pairs.
      wait = full_wait;
    }
  }
  Emit(lines);
  return wait;
}

void Guard::Record(std::string_view user, std::string_view /*domain*/, std::string_view client,
                   bool authenticated) {
  if (settings_.threshold <= 0) {
    return;
  }
  const Keys keys = KeysOf(user, client);
  std::vector<std::string> lines;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = now_();
    Sweep(now, &lines);
    if (authenticated) {
      // The user proved its password from there: that run alone ends. The counts of the address
      // and of the user go on, since they may be holding other guessers back.
      if (auto it = pairs_.find(keys.pair); it != pairs_.end()) {
        // If the pair was in a burst, its summary line is queued here, before the entry and its
        // count go.
        Forget(Kind::kPair, it, now, &lines);
      }
      if (keys.address) {
        AddFamiliar(keys, now);
      }
    } else {
      // Admit made room for these keys; logins admitted at the same moment may take the table a
      // few keys past its bound, never evicting one.
      Fail(Kind::kPair, keys.pair, std::string(), now);
      // The user's entry collects addresses and the address's entry collects users; the pair
      // passes an empty text because its key already names both.
      Fail(Kind::kUser, keys.user, keys.other_of_user, now);
      if (keys.address) {
        Fail(Kind::kAddress, *keys.address, keys.user, now);
      }
    }
  }
  Emit(lines);
}

// Failure counts and locks survive a flush; only the burst's own tallies restart. A later failure
// of a key still past its threshold therefore opens a new burst with its own summary.
void Guard::Flush() {
  std::vector<std::string> lines;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = now_();
    for (const Kind kind : {Kind::kUser, Kind::kAddress, Kind::kPair}) {
      for (auto& [key, entry] : TableOf(kind)) {
        if (entry.in_burst) {
          lines.push_back(Summary(kind, key, entry, now));
          EndBurst(entry);
        }
      }
    }
  }
  Emit(lines);
}

bool Guard::IsFamiliar(const Keys& keys, Clock::time_point now) {
  if (!keys.address) {
    return false;
  }
  const auto it = familiar_.find(keys.user);
  if (it == familiar_.end()) {
    return false;
  }
  return std::any_of(
      it->second.addresses.begin(), it->second.addresses.end(), [&](const auto& known) {
        return known.first == *keys.address && now - known.second < settings_.familiar_for;
      });
}

void Guard::AddFamiliar(const Keys& keys, Clock::time_point now) {
  auto it = familiar_.find(keys.user);
  if (it == familiar_.end()) {
    // Evicts from the front, the user whose last success is oldest. The map entry is erased first
    // because its key is read from the list node.
    while (familiar_.size() >= settings_.max_familiar_users && !familiar_lru_.empty()) {
      familiar_.erase(familiar_lru_.front());
      familiar_lru_.pop_front();
    }
    // The node goes in before the map entry and is taken out again if the map's insertion throws,
    // so the list never names a user the map lacks.
    const auto node = familiar_lru_.insert(familiar_lru_.end(), keys.user);
    try {
      it = familiar_.emplace(keys.user, Familiar{}).first;
    } catch (...) {
      familiar_lru_.erase(node);
      throw;
    }
    it->second.lru = node;
  } else {
    familiar_lru_.splice(familiar_lru_.end(), familiar_lru_, it->second.lru);
  }
  auto& addresses = it->second.addresses;
  const auto known = std::find_if(addresses.begin(), addresses.end(),
                                  [&](const auto& a) { return a.first == *keys.address; });
  if (known != addresses.end()) {
    // Already familiar (the usual success): moved to the end, most recent, in place.
    std::rotate(known, known + 1, addresses.end());
    addresses.back().second = now;
    return;
  }
  // Successes move an address to the end, so the first element is the one unused longest and a
  // ninth address replaces it.
  if (addresses.size() >= kFamiliarPerUser) {
    addresses.erase(addresses.begin());
  }
  addresses.emplace_back(*keys.address, now);
}

std::optional<int> Guard::Refused(Kind kind, const std::string& key, Clock::time_point now) {
  Table& table = TableOf(kind);
  const auto it = table.find(key);
  if (it == table.end() || now >= it->second.locked_until) {
    return std::nullopt;
  }
  Entry& entry = it->second;
  ++entry.burst_refused;
  // A refused attempt renews the key's age but not its lock: hammering keeps the count from being
  // forgotten without lengthening the wait.
  Touch(entry, now);
  return SecondsUntil(entry.locked_until, now);
}

bool Guard::RoomFor(const Keys& keys, Clock::time_point now, int* wait,
                    std::vector<std::string>* lines) {
  const size_t held = pairs_.size() + users_.size() + addresses_.size();
  // A login can need up to three new keys under one shared bound. With 99,998 held of 100,000, a
  // new user at a new address needs 3 and is refused; at an address already counted it needs 2 and
  // fits.
  const size_t needed = (pairs_.count(keys.pair) == 0 ? 1 : 0) +
                        (users_.count(keys.user) == 0 ? 1 : 0) +
                        (keys.address && addresses_.count(*keys.address) == 0 ? 1 : 0);
  if (held + needed <= settings_.max_entries) {
    if (full_) {
      lines->push_back("guard: the table has room again; " + std::to_string(full_refused_) +
                       " logins were refused while it was full");
      full_ = false;
      full_refused_ = 0;
    }
    return true;
  }
  // The oldest key goes first once it is quiet and no longer locked.
  Clock::time_point free_at = now + settings_.forget_after;
  if (!lru_.empty()) {
    const Entry& oldest = TableOf(lru_.front().first).at(lru_.front().second);
    // The oldest key can go only when both its quiet time and its lock have ended, so the later of
    // the two counts.
    free_at = std::max(oldest.last_seen + settings_.forget_after, oldest.locked_until);
  }
  *wait = SecondsUntil(free_at, now);
  ++full_refused_;
  // The warning is logged on the change to full only; further refusals just add to the number
  // reported when there is room again.
  if (!full_) {
    full_ = true;
    lines->push_back("guard: warning: the table is full (" + std::to_string(held) +
                     " keys): logins that would add a key are refused until keys age out");
  }
  return false;
}

void Guard::Fail(Kind kind, const std::string& key, const std::string& other,
                 Clock::time_point now) {
  Table& table = TableOf(kind);
  auto it = table.find(key);
  if (it == table.end()) {
    // The list's node first: an entry never exists without its place in the list, even when an
    // allocation fails between the two.
    const auto node = lru_.insert(lru_.end(), {kind, key});
    try {
      it = table.emplace(key, Entry{}).first;
    } catch (...) {
      lru_.erase(node);
      throw;
    }
    it->second.lru = node;
  }
  Entry& entry = it->second;
  Touch(entry, now);
  ++entry.failures;
  ++entry.burst_failures;
  if (!other.empty()) {
    // The set stops growing at kMaxOthers; only a name not yet in it sets the overflow mark, so
    // exactly 1000 names print as "1000" and more as "1000+".
    if (entry.others.size() < kMaxOthers) {
      entry.others.insert(other);
    } else if (entry.others.count(other) == 0) {
      entry.others_overflow = true;
    }
  }
  const int threshold = ThresholdOf(kind);
  if (entry.failures < threshold) {
    return;
  }
  if (!entry.in_burst) {
    entry.in_burst = true;
    entry.burst_start = now;
  }
  // first_delay, doubled for every failure past the threshold, up to max_delay.
  auto delay = settings_.first_delay;
  // With the defaults for a pair, failure 5 locks for 1 s, 6 for 2 s, 7 for 4 s and 13 for 256 s;
  // failure 14 doubles to 512 s and is cut to 300. Stopping once the maximum is reached also keeps
  // the doubling from overflowing on long runs.
  for (int i = threshold; i < entry.failures && delay < settings_.max_delay; ++i) {
    delay *= 2;
  }
  entry.locked_until = now + std::min(delay, settings_.max_delay);
}

void Guard::Forget(Kind kind, Table::iterator it, Clock::time_point now,
                   std::vector<std::string>* lines) {
  if (it->second.in_burst) {
    lines->push_back(Summary(kind, it->first, it->second, now));
  }
  // The list node is erased through the iterator the entry holds, so this must come before the
  // entry itself is erased.
  lru_.erase(it->second.lru);
  TableOf(kind).erase(it);
}

void Guard::EndBurst(Entry& entry) {
  entry.in_burst = false;
  entry.burst_failures = 0;
  entry.burst_refused = 0;
  entry.others.clear();
  entry.others_overflow = false;
}

// The time and the list position must change together: Sweep and RoomFor rely on the list being in
// order of last_seen. Splicing moves the node without invalidating the stored iterator.
void Guard::Touch(Entry& entry, Clock::time_point now) {
  entry.last_seen = now;
  lru_.splice(lru_.end(), lru_, entry.lru);
}

void Guard::Sweep(Clock::time_point now, std::vector<std::string>* lines) {
  // At most one sweep a second does any work, so busy periods do not pay for it on each login.
  if (now - last_sweep_ < std::chrono::seconds(1)) {
    return;
  }
  last_sweep_ = now;
  while (!lru_.empty()) {
    const auto [kind, key] = lru_.front();
    Table& table = TableOf(kind);
    const auto it = table.find(key);
    if (it == table.end()) {
      lru_.pop_front();  // cannot happen: every listed key has its entry
      continue;
    }
    // Keys further back were seen no earlier, so none has been quiet for longer and the walk can
    // stop here. A front key that is still locked also stops it, and those behind wait for a later
    // sweep.
    if (now - it->second.last_seen < settings_.forget_after || now < it->second.locked_until) {
      return;
    }
    Forget(kind, it, now, lines);
  }
}

std::string Guard::Summary(Kind kind, const std::string& key, const Entry& entry,
                           Clock::time_point now) const {
  // The burst's span: from the failure that reached the threshold to its last attempt.
  const double seconds =
      std::chrono::duration<double>(std::min(now, entry.last_seen) - entry.burst_start).count();
  char span[64];
  (void)std::snprintf(span, sizeof span, "%.1f", seconds);
  std::string against;
  std::string others;
  const std::string count =
      std::to_string(entry.others.size()) + (entry.others_overflow ? "+" : "");
  if (kind == Kind::kPair) {
    // The first zero ends the user name, as names hold none; what follows is the address or client
    // text.
    const size_t split = key.find(kPairSeparator);
    against = "user " + ntlmssp::QuoteForLog(key.substr(0, split)) + " at address " +
              ntlmssp::QuoteForLog(split == std::string::npos ? "" : key.substr(split + 1));
  } else if (kind == Kind::kUser) {
    against = "user " + ntlmssp::QuoteForLog(key);
    others = ", distinct addresses " + count;
  } else {
    against = "address " + ntlmssp::QuoteForLog(key);
    others = ", distinct users " + count;
  }
  return "guard: burst against " + against + " ended: " + std::to_string(entry.burst_failures) +
         " failed logins, " + std::to_string(entry.burst_refused) +
         " attempts refused with a retry-after, in " + span +
         " s from the threshold to the last attempt" + others;
}

void Guard::Emit(const std::vector<std::string>& lines) const {
  if (!log_) {
    return;
  }
  for (const std::string& line : lines) {
    log_(line);
  }
}

}  // namespace host
