/*
 * Turns a Directory into JSON text and swaps that text in for the file on disk. EditDirectoryFile
 * resolves the target, takes the lock, loads the current accounts, lets the callback change them
 * in memory, then formats, parses back and writes a temporary file that is renamed over the
 * target. The lock comes before the read, so an edit starts from the last finished change. Small
 * owner types close descriptors and remove an unplaced temporary file on early returns.
 */
#include "base/directory_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file_io.h"

namespace host {
namespace {

void Put(DirectoryText* out, std::string_view text) {
  out->insert(out->end(), text.begin(), text.end());
}

// PutString writes `text` as a JSON string: quote, backslash and the control characters escaped,
// everything else (UTF-8 included) as it is.
void PutString(DirectoryText* out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative; without the cast they would
    // pass the test for below 0x20 and be escaped.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(c);
    } else if (u < 0x20) {
      Put(out, "\\u00");
      out->push_back(kHex[u >> 4]);
      out->push_back(kHex[u & 0xf]);
    } else {
      out->push_back(c);
    }
  }
  out->push_back('"');
}

// Fields writes the `"key": value` pairs of one object, separated as JSON needs.
class Fields {
 public:
  explicit Fields(DirectoryText* out) : out_(out) {}
  void Key(std::string_view key) {
    // The comma goes before a pair, not after it, so optional fields can be left out with no
    // trailing comma.
    Put(out_, first_ ? "\n      " : ",\n      ");
    first_ = false;
    PutString(out_, key);
    Put(out_, ": ");
  }
  void String(std::string_view key, std::string_view value) {
    Key(key);
    PutString(out_, value);
  }
  void True(std::string_view key) {
    Key(key);
    Put(out_, "true");
  }
  void Integer(std::string_view key, int32_t value) {
    Key(key);
    Put(out_, std::to_string(value));
  }

 private:
  DirectoryText* out_;
  bool first_ = true;
};

std::string Errno() {
  return std::strerror(errno);
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) {
      close(fd);
    }
  }
  // Close closes now and tells whether the close succeeded (a write may be reported only here).
  bool Close() {
    // The descriptor is given up before close runs, so the destructor cannot close the same number
    // again, even when close fails.
    const int f = fd;
    fd = -1;
    return close(f) == 0;
  }
};

// TempFile removes the temporary file unless it was renamed into place.
struct TempFile {
  std::string path;
  Fd file;
  bool placed = false;
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path.empty() && !placed) {
      (void)unlink(path.c_str());
    }
  }
};

// LockFile takes an exclusive flock on `path`, waiting up to `wait` for its holder.
bool LockFile(const std::string& path, std::chrono::milliseconds wait, Fd* lock,
              std::string* error) {
  // O_NOFOLLOW refuses a symbolic link in the lock file's place. The file stays behind after the
  // edit: removing it would let a waiter lock the old inode while a newcomer locks a new one.
  lock->fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock->fd < 0) {
    *error = path + ": cannot open the lock file: " + Errno();
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  // A blocking flock has no time limit, so the lock is polled every 50 ms. The try comes before
  // the deadline test, so a wait of 0 still makes one attempt.
  while (flock(lock->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      *error = path + ": cannot lock: " + Errno();
      return false;
    }
    if (std::chrono::steady_clock::now() >= until) {
      *error = path + ": held by another change of the directory, still after " +
               std::to_string(wait.count()) + " ms";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

struct Ownership {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

// NewFileOwnership is the caller's owner and group (root:root for root), mode 0600.
Ownership NewFileOwnership() {
  return {geteuid(), getegid(), kNewDirectoryMode};
}

}  // namespace

DirectoryText FormatDirectory(const Directory& directory) {
  DirectoryText out;
  Put(&out, "{\n  \"users\": [");
  bool first = true;
  for (const Account& a : directory.accounts) {
    Put(&out, first ? "\n    {" : ",\n    {");
    first = false;
    Fields f(&out);
    f.String("user", a.user);
    if (!a.domain.empty()) {
      f.String("domain", a.domain);
    }
    if (a.result == 0 || !a.password.empty()) {
      f.String("password", a.password.view());
    }
    if (a.expired) {
      f.True("expired");
    }
    if (a.grace_logins != 0) {
      f.Integer("grace_logins", a.grace_logins);
    }
    if (a.result != 0) {
      f.Integer("result", a.result);
    }
    if (!a.comment.empty()) {
      f.String("comment", a.comment);
    }
    Put(&out, "\n    }");
  }
  Put(&out, directory.accounts.empty() ? "]\n}\n" : "\n  ]\n}\n");
  return out;
}

bool EditDirectoryFile(const std::string& path, const EditOptions& options,
                       const std::function<bool(Directory* directory, std::string* error)>& edit,
                       std::string* error, std::string* warning) {
  // Setting errno here lets the callers build their message with Errno() just as after a real
  // failure.
  const auto fails = [&options](WriteStep step) {
    if (options.fault && options.fault(step)) {
      errno = EIO;
      return true;
    }
    return false;
  };
  warning->clear();
  // The file a symbolic link names is the one replaced, in its own folder.
  std::string target = path;
  struct stat link_st {};
  if (lstat(path.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) {
      *error = path + ": cannot follow the symbolic link: " + Errno();
      return false;
    }
    target = resolved;
    std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
  }
  // /etc/veskar/users.json splits into prefix /etc/veskar/, folder /etc/veskar and name
  // users.json. A bare users.json has an empty prefix and the folder ".", and /users.json has the
  // folder "/", which the plain cut would leave empty.
  const size_t slash = target.rfind('/');
  // `prefix` leads the names of the files beside it; `folder` names the folder itself.
  const std::string prefix = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : target.substr(0, slash);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.empty()) {
    *error = path + ": names a folder, not a directory file";
    return false;
  }

  struct stat folder_st {};
  if (stat(folder.c_str(), &folder_st) != 0 || !S_ISDIR(folder_st.st_mode)) {
    *error = folder + ": no such folder for the directory file";
    return false;
  }
  Fd lock;
  if (fails(WriteStep::kLock)) {
    *error = target + ".lock: cannot lock: " + Errno();
    return false;
  }
  // The lock is on a file of its own because the rename gives the target a new inode, and a lock
  // on the old one would not stop the next editor. It is held until `lock` goes out of scope at
  // return.
  if (!LockFile(target + ".lock", options.lock_wait, &lock, error)) {
    return false;
  }

  struct stat st {};
  // Taken under the lock, since another editor may have just replaced the file; `st` also supplies
  // the owner and mode for the new one.
  const bool exists = stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    *error = target + ": cannot read the directory file: " + Errno();
    return false;
  }
  if (!exists && !options.create) {
    *error = target + ": no directory file there (users add makes one)";
    return false;
  }
  Directory directory;
  directory.source = target;
  if (fails(WriteStep::kRead)) {
    *error = target + ": cannot read the directory file: " + Errno();
    return false;
  }
  if (exists) {
    std::optional<Directory> current = LoadDirectory(target, error);
    if (!current) {
      *error += " (the file is left as it is)";
      return false;
    }
    directory = std::move(*current);
  }
  if (!edit(&directory, error)) {
    return false;
  }
  const DirectoryText text = FormatDirectory(directory);
  {
    std::string parse_error;
    if (!ParseDirectory(std::string_view(text.data(), text.size()), target, &parse_error)) {
      *error = "the changed directory would not read back (" + parse_error + "); nothing written";
      return false;
    }
  }

  TempFile temp;
  std::string pattern = prefix + "." + name + ".XXXXXX";
  if (!fails(WriteStep::kCreateTemp)) {
    temp.file.fd = mkostemp(pattern.data(), O_CLOEXEC);
  }
  if (temp.file.fd < 0) {
    *error = folder + ": cannot create a temporary file beside " + name + ": " + Errno();
    return false;
  }
  // mkostemp has filled in the XXXXXX in place. The path is set only now, so a failed creation
  // leaves the destructor nothing to unlink.
  temp.path = pattern;
  if (fails(WriteStep::kWrite) ||
      !WriteAll(temp.file.fd, std::string_view(text.data(), text.size()))) {
    *error = temp.path + ": cannot write the new directory: " + Errno();
    return false;
  }
  const Ownership want =
      exists ? Ownership{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)}
             : NewFileOwnership();
  struct stat temp_st {};
  // fchown is skipped when owner and group already match, so it is not needed for a caller editing
  // its own file. fchmod comes last because a change of owner may clear the set-user-ID and
  // set-group-ID bits.
  const bool owner_ok = !fails(WriteStep::kOwner) && fstat(temp.file.fd, &temp_st) == 0 &&
                        ((temp_st.st_uid == want.uid && temp_st.st_gid == want.gid) ||
                         fchown(temp.file.fd, want.uid, want.gid) == 0) &&
                        fchmod(temp.file.fd, want.mode) == 0;
  if (!owner_ok) {
    *error = temp.path + ": cannot give the new file the owner " + std::to_string(want.uid) +
             ", group " + std::to_string(want.gid) + " and mode of the old one: " + Errno();
    return false;
  }
  // The data has to reach the disk before the rename; otherwise a crash could leave the target's
  // name on an empty or partial file.
  if (fails(WriteStep::kSyncFile) || fsync(temp.file.fd) != 0 || !temp.file.Close()) {
    *error = temp.path + ": cannot write the new directory to disk: " + Errno();
    return false;
  }
  if (fails(WriteStep::kRename) || rename(temp.path.c_str(), target.c_str()) != 0) {
    *error = target + ": cannot replace the file: " + Errno();
    return false;
  }
  temp.placed = true;
  const Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename is a change to the folder, so it is sure to survive a power loss only once the
  // folder is synced. The new file is already in place by now, hence a warning.
  if (dir.fd < 0 || fsync(dir.fd) != 0) {
    *warning =
        folder + ": the file is replaced but the folder could not be synced to disk: " + Errno();
  }
  return true;
}

}  // namespace host
