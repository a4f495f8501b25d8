// Writing the user directory file: its JSON text from a Directory, and the file replaced as one
// step under a lock, so that a reader sees the old file or the new one and never a part of either,
// and a failure at any point leaves the old file as it was.
#ifndef VESKAR_HOST_BASE_DIRECTORY_WRITER_H_
#define VESKAR_HOST_BASE_DIRECTORY_WRITER_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/directory.h"
#include "base/secret.h"

namespace host {

// The text of a directory: it holds every password, so it lives in wiped blocks only.
using DirectoryText = std::vector<char, WipingAllocator<char>>;

// FormatDirectory writes `directory` as the JSON the reader takes: one object per account, a
// field only when it differs from its default (the password always, unless `result` makes every
// fetch fail and there is none), strings escaped as JSON needs and otherwise kept as UTF-8.
DirectoryText FormatDirectory(const Directory& directory);

// The steps of replacing the file, in order; a test fails one of them through the FaultHook.
enum class WriteStep {
  kLock,        // open and lock FILE.lock
  kRead,        // read the current file
  kCreateTemp,  // create the temporary file in the file's folder
  kWrite,       // write the new text
  kOwner,       // give it the old file's owner, group and mode
  kSyncFile,    // fsync and close it
  kRename,      // rename it over the file
};
// FaultHook returns true to make `step` fail as if the system had refused it.
using FaultHook = std::function<bool(WriteStep step)>;

// The mode of a directory file made by EditDirectoryFile: it holds passwords, and only
// veskar-authd (as root, or through the copy systemd hands it) reads it. The group veskar is the
// front ends' group for the daemon's socket: it is never given the file.
inline constexpr unsigned kNewDirectoryMode = 0600;

struct EditOptions {
  bool create = false;  // a missing file is taken as an empty directory and made
  std::chrono::milliseconds lock_wait{10000};  // how long to wait for another editor's lock
  FaultHook fault;                             // tests only
};

// EditDirectoryFile changes the directory file at `path` (a symbolic link is followed: the file it
// names is replaced) in one step:
//   - it takes an exclusive flock on PATH.lock beside the file (waiting up to 10 seconds for
//     another editor, `lock_wait`), so that two edits never lose one another;
//   - it reads and parses the file (or starts from no users, with `create`), and calls `edit`,
//     which changes the directory or returns false with `error` set;
//   - it writes the new text to a temporary file in the same folder with the old file's owner,
//     group and mode (a new file: root's, mode 0600; a caller who is not root keeps its own
//     owner and group), fsyncs it, renames it over the file and
//     fsyncs the folder.
// The text is parsed back before it is written: what the readers could not read is never
// written. On any failure it returns false with `error` set, the temporary file is removed and
// the file is byte for byte as it was. A failed fsync of the folder after the rename leaves the
// change made: it is reported in `warning` and the call succeeds.
bool EditDirectoryFile(const std::string& path, const EditOptions& options,
                       const std::function<bool(Directory* directory, std::string* error)>& edit,
                       std::string* error, std::string* warning);

}  // namespace host

#endif  // VESKAR_HOST_BASE_DIRECTORY_WRITER_H_
