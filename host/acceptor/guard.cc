#include "acceptor/guard.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/text.h"

namespace host {
namespace {

constexpr size_t kMaxOthers = 1000;  // distinct addresses (or users) named per burst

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

std::string Guard::AddressOf(std::string_view client) {
  if (!client.empty() && client.front() == '[') {
    const size_t close = client.find(']');
    return std::string(
        client.substr(1, close == std::string_view::npos ? client.size() - 1 : close - 1));
  }
  const size_t colon = client.find(':');
  if (colon != std::string_view::npos && client.find(':', colon + 1) == std::string_view::npos) {
    return std::string(client.substr(0, colon));
  }
  return std::string(client);
}

std::string Guard::UserKey(std::string_view user) {
  return LowerAscii(user);
}

std::optional<int> Guard::Admit(std::string_view user, std::string_view /*domain*/,
                                std::string_view client) {
  if (settings_.threshold <= 0) {
    return std::nullopt;
  }
  std::vector<std::string> lines;
  std::optional<int> wait;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = now_();
    Sweep(now, &lines);
    const std::optional<int> by_user = Refused(users_, UserKey(user), now);
    const std::optional<int> by_address = Refused(addresses_, AddressOf(client), now);
    if (by_user || by_address) {
      wait = std::max(by_user.value_or(0), by_address.value_or(0));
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
  std::vector<std::string> lines;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = now_();
    Sweep(now, &lines);
    const std::string user_key = UserKey(user);
    const std::string address = AddressOf(client);
    if (authenticated) {
      // A success ends the run of failures of both its user and its address.
      if (auto it = users_.find(user_key); it != users_.end()) {
        Forget(users_, it, now, &lines);
      }
      if (auto it = addresses_.find(address); it != addresses_.end()) {
        Forget(addresses_, it, now, &lines);
      }
    } else {
      Fail(users_, user_key, address, now, &lines);
      Fail(addresses_, address, user_key, now, &lines);
    }
  }
  Emit(lines);
}

void Guard::Flush() {
  std::vector<std::string> lines;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = now_();
    for (auto& [key, entry] : users_) {
      if (entry.in_burst) {
        lines.push_back(Summary(key, true, entry, now));
        EndBurst(entry);
      }
    }
    for (auto& [key, entry] : addresses_) {
      if (entry.in_burst) {
        lines.push_back(Summary(key, false, entry, now));
        EndBurst(entry);
      }
    }
  }
  Emit(lines);
}

std::optional<int> Guard::Refused(Table& table, const std::string& key, Clock::time_point now) {
  const auto it = table.find(key);
  if (it == table.end() || now >= it->second.locked_until) {
    return std::nullopt;
  }
  Entry& entry = it->second;
  ++entry.burst_refused;
  Touch(entry, now);
  return SecondsUntil(entry.locked_until, now);
}

void Guard::Fail(Table& table, const std::string& key, const std::string& other,
                 Clock::time_point now, std::vector<std::string>* lines) {
  auto it = table.find(key);
  if (it == table.end()) {
    while (users_.size() + addresses_.size() >= settings_.max_entries && !lru_.empty()) {
      const std::string oldest = lru_.front();
      Table& from = oldest[0] == 'u' ? users_ : addresses_;
      const auto victim = from.find(oldest.substr(1));
      if (victim == from.end()) {
        lru_.pop_front();  // cannot happen: every listed key has its entry
        continue;
      }
      Forget(from, victim, now, lines);
    }
    it = table.emplace(key, Entry{}).first;
    it->second.lru = lru_.insert(lru_.end(), (&table == &users_ ? "u" : "a") + key);
  }
  Entry& entry = it->second;
  Touch(entry, now);
  ++entry.failures;
  ++entry.burst_failures;
  if (entry.others.size() < kMaxOthers) {
    entry.others.insert(other);
  } else if (entry.others.count(other) == 0) {
    entry.others_overflow = true;
  }
  if (entry.failures < settings_.threshold) {
    return;
  }
  if (!entry.in_burst) {
    entry.in_burst = true;
    entry.burst_start = now;
  }
  // first_delay, doubled for every failure past the threshold, up to max_delay.
  auto delay = settings_.first_delay;
  for (int i = settings_.threshold; i < entry.failures && delay < settings_.max_delay; ++i) {
    delay *= 2;
  }
  entry.locked_until = now + std::min(delay, settings_.max_delay);
}

void Guard::Forget(Table& table, Table::iterator it, Clock::time_point now,
                   std::vector<std::string>* lines) {
  if (it->second.in_burst) {
    lines->push_back(Summary(it->first, &table == &users_, it->second, now));
  }
  lru_.erase(it->second.lru);
  table.erase(it);
}

void Guard::EndBurst(Entry& entry) {
  entry.in_burst = false;
  entry.burst_failures = 0;
  entry.burst_refused = 0;
  entry.others.clear();
  entry.others_overflow = false;
}

void Guard::Touch(Entry& entry, Clock::time_point now) {
  entry.last_seen = now;
  lru_.splice(lru_.end(), lru_, entry.lru);
}

void Guard::Sweep(Clock::time_point now, std::vector<std::string>* lines) {
  if (now - last_sweep_ < std::chrono::seconds(1)) {
    return;
  }
  last_sweep_ = now;
  while (!lru_.empty()) {
    const std::string& oldest = lru_.front();
    Table& table = oldest[0] == 'u' ? users_ : addresses_;
    const auto it = table.find(oldest.substr(1));
    if (it == table.end()) {
      lru_.pop_front();
      continue;
    }
    if (now - it->second.last_seen < settings_.forget_after) {
      return;
    }
    Forget(table, it, now, lines);
  }
}

std::string Guard::Summary(const std::string& key, bool is_user, const Entry& entry,
                           Clock::time_point now) const {
  // The burst's span: from the failure that reached the threshold to its last attempt.
  const double seconds =
      std::chrono::duration<double>(std::min(now, entry.last_seen) - entry.burst_start).count();
  char span[64];
  (void)std::snprintf(span, sizeof span, "%.1f", seconds);
  const std::string others = std::string(is_user ? "distinct addresses " : "distinct users ") +
                             std::to_string(entry.others.size()) +
                             (entry.others_overflow ? "+" : "");
  return std::string("guard: burst against ") + (is_user ? "user " : "address ") +
         ntlmssp::QuoteForLog(key) + " ended: " + std::to_string(entry.burst_failures) +
         " failed logins, " + std::to_string(entry.burst_refused) +
         " attempts refused with a retry-after, in " + span +
         " s from the threshold to the last attempt, " + others;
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
