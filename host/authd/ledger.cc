/*
 * Counts each user's spent grace logins against a grant, in memory and in a JSON file. Open loads
 * the file; Reserve then holds one login while it is being decided, and Settle releases the hold
 * and, if the login was spent, counts it and saves. Retain drops entries whose grant is gone or
 * changed. One mutex stays locked through the file write, so saves from one ledger cannot overlap.
 */
#include "authd/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

namespace host::authd {
namespace {

constexpr int kFormat = 1;
constexpr size_t kMaxLedgerSize = 16 * 1024 * 1024;

// Reads errno, so it must run before a cleanup call such as unlink can overwrite it.
std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Fd closes a descriptor on every path.
struct Fd {
  explicit Fd(int descriptor) : fd(descriptor) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) {
      (void)close(fd);
    }
  }
  int fd;
};

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write of zero bytes counts as failure too, or the loop could spin without progress.
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Readers of the path see the old text or the new, not a partial one. The temporary name differs
// only by process id, so two threads must not write the same path at once.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error) {
  const size_t slash = path.rfind('/');
  // The slash is kept so that "/ledger" gives "/" and not an empty name.
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string temporary = path + ".tmp." + std::to_string(getpid());
  {
    const Fd out(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.fd < 0) {
      *error = Errno("cannot create " + temporary);
      return false;
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (!WriteAll(out.fd, text) || fsync(out.fd) != 0) {
      *error = Errno("cannot write " + temporary);
      (void)unlink(temporary.c_str());
      return false;
    }
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    *error = Errno("cannot rename " + temporary + " to " + path);
    (void)unlink(temporary.c_str());
    return false;
  }
  // Syncing the folder makes the rename itself durable. A failure here returns false although the
  // new file is already in place.
  const Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0 || fsync(dir.fd) != 0) {
    *error = Errno("cannot sync " + folder);
    return false;
  }
  return true;
}

std::unique_ptr<GraceLedger> GraceLedger::Open(const std::string& path, std::string* error) {
  std::unique_ptr<GraceLedger> ledger(new GraceLedger(path));
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return ledger;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = Errno("cannot read " + path);
    return nullptr;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().size() > kMaxLedgerSize) {
    *error = path + ": larger than " + std::to_string(kMaxLedgerSize) + " bytes";
    return nullptr;
  }
  // With exceptions turned off, malformed JSON comes back as a discarded value, tested next.
  const nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || doc.value("format", 0) != kFormat ||
      !doc.contains("users") || !doc["users"].is_object()) {
    *error = path + ": not a grace-login ledger of format " + std::to_string(kFormat);
    return nullptr;
  }
  for (const auto& [user, value] : doc["users"].items()) {
    if (!value.is_object() || !value.contains("granted") || !value.contains("used") ||
        !value["granted"].is_number_integer() || !value["used"].is_number_integer()) {
      *error = path + ": the entry of user \"";
      *error += user;
      *error += "\" needs the integers granted and used";
      return nullptr;
    }
    const auto granted = value["granted"].get<int64_t>();
    const auto used = value["used"].get<int64_t>();
    if (granted < 1 || granted > 254 || used < 0 || used > granted) {
      *error = path + ": the entry of user \"";
      *error += user;
      *error += "\" is out of range";
      return nullptr;
    }
    // Holds are not saved, so a loaded entry starts with none in flight.
    ledger->entries_[user] = Entry{static_cast<int32_t>(granted), static_cast<int32_t>(used), 0};
  }
  return ledger;
}

// Returns what was left before this hold: with 3 granted, 1 used and 1 in flight it returns 1, and
// the next call returns 0. A result of 0 takes no hold.
int32_t GraceLedger::Reserve(const std::string& user, int32_t granted) {
  const std::lock_guard<std::mutex> lock(mu_);
  Entry& entry = entries_[user];
  if (entry.granted != granted) {
    entry.granted = granted;
    entry.used = 0;  // logins in flight stay held: they settle against the new grant
  }
  // A lowered grant can push this below zero: 1 granted with 3 still in flight gives -2, reported
  // as 0.
  const int32_t left = std::max(0, entry.granted - entry.used - entry.in_flight);
  if (left > 0) {
    ++entry.in_flight;
  }
  return left;
}

bool GraceLedger::Settle(const std::string& user, int32_t granted, bool spent, std::string* error) {
  const std::lock_guard<std::mutex> lock(mu_);
  Entry& entry = entries_[user];
  if (entry.in_flight > 0) {
    --entry.in_flight;
  }
  // An unspent login changes only the hold, which is not in the file, so nothing is written.
  if (!spent) {
    return true;
  }
  if (entry.granted != granted) {
    entry.granted = granted;
    entry.used = 0;
  }
  // The cap keeps used within granted, which Open demands when it reads the file back.
  entry.used = std::min(entry.granted, entry.used + 1);
  return WriteLocked(error);
}

bool GraceLedger::Retain(const std::map<std::string, int32_t>& granted, std::string* error) {
  const std::lock_guard<std::mutex> lock(mu_);
  bool changed = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto grant = granted.find(it->first);
    // An entry with logins in flight stays, so that their Settle still finds the hold.
    if (it->second.in_flight == 0 &&
        (grant == granted.end() || grant->second != it->second.granted)) {
      // Entries with nothing used are not in the file, so dropping them needs no write.
      changed = changed || it->second.used > 0;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return !changed || WriteLocked(error);
}

int32_t GraceLedger::Used(const std::string& user) {
  const std::lock_guard<std::mutex> lock(mu_);
  const auto it = entries_.find(user);
  return it == entries_.end() ? 0 : it->second.used;
}

// The caller must hold mu_. The whole file is rewritten from the entries.
bool GraceLedger::WriteLocked(std::string* error) {
  nlohmann::json users = nlohmann::json::object();
  for (const auto& [user, entry] : entries_) {
    if (entry.used > 0) {
      users[user] = {{"granted", entry.granted}, {"used", entry.used}};
    }
  }
  const nlohmann::json doc = {{"format", kFormat}, {"users", users}};
  // A user name that is not valid UTF-8 is written with replacement characters: the entry then
  // no longer matches, and counts start again only for that user.
  return WriteFileAtomically(
      path_, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", error);
}

}  // namespace host::authd
