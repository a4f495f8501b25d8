// The grace-login ledger of veskar-authd: how many grace logins each user with an expired password
// has spent, across every front end and every restart of the daemon, as a directory keeps them.
// It lives in a small JSON file under the daemon's state directory, rewritten whole and atomically
// (a temporary file, fsync, rename, fsync of the folder) each time a grace login is spent, so that
// a crash leaves the old file or the new one and never a spent login unwritten.
//
// A login reserves a grace login before the method runs (so that logins at the same moment cannot
// both spend the last one) and settles it once its final outcome is known: spent when it was
// authenticated, released otherwise.
#ifndef VESKAR_HOST_AUTHD_LEDGER_H_
#define VESKAR_HOST_AUTHD_LEDGER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace host::authd {

class GraceLedger {
 public:
  // Open reads the ledger at `path`; a missing file is an empty ledger. A file that cannot be read
  // or parsed is an error (nullptr and `error`): starting empty would hand out spent grace logins
  // again.
  static std::unique_ptr<GraceLedger> Open(const std::string& path, std::string* error);

  // Reserve returns the grace logins left for `user` (its key: the name in ASCII lower case)
  // whose directory entry grants `granted` (1-254), logins in flight counted as spent. When that
  // is above 0 it holds one for this login, to be settled. An entry recorded for another grant
  // starts again: the directory's administrator granted new grace logins.
  int32_t Reserve(const std::string& user, int32_t granted);
  // Settle ends a reservation: `spent` counts the grace login and writes the file before it
  // returns. False, with `error`, when the file could not be written (the count stays in memory).
  bool Settle(const std::string& user, int32_t granted, bool spent, std::string* error);
  // Retain drops the entries of users that the directory no longer grants grace logins (or grants
  // another number), after a (re)load; it writes the file when it changed.
  bool Retain(const std::map<std::string, int32_t>& granted, std::string* error);

  // Used is the count recorded for `user`, for tests and logs.
  int32_t Used(const std::string& user);

 private:
  struct Entry {
    int32_t granted = 0;
    int32_t used = 0;
    int32_t in_flight = 0;
  };
  explicit GraceLedger(std::string path) : path_(std::move(path)) {}
  bool WriteLocked(std::string* error);

  const std::string path_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// WriteFileAtomically replaces `path` with `text`: a temporary file beside it (mode 0600), written,
// fsynced and renamed over it, then the folder fsynced. On failure the old file stays.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error);

}  // namespace host::authd

#endif  // VESKAR_HOST_AUTHD_LEDGER_H_
