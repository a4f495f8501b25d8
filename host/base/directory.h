// The user directory the host answers password fetches from: per user the password and the
// framework's answers (expiry flag, grace logins, or a failure code of the password call).
#ifndef VESKAR_HOST_DIRECTORY_H_
#define VESKAR_HOST_DIRECTORY_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/password_source.h"
#include "base/secret.h"
#include "framework.h"

namespace host {

struct Account {
  std::string user;  // UTF-8
  std::string domain;
  Secret password;  // wiped whenever a copy is released
  bool expired = false;
  int32_t grace_logins = 0;
  int32_t result = 0;  // what LGN_GetPassword returns; nonzero: the fetch fails with it
  std::string comment;

  // Answer is what the framework hands out for every fetch of this user's password, with
  // `grace_logins` as configured. The caller wipes its units.
  framework::PasswordAnswer Answer() const;
};

// Grace logins used, per user, for the life of the process (shared by copies of a directory).
struct GraceLedger {
  std::mutex mu;
  std::map<std::string, int32_t> used;  // by the user name in ASCII lower case
};

struct Directory final : PasswordSource {
  std::string source;  // file name, or "built-in"
  std::vector<Account> accounts;

  // Find looks a user up by name, ignoring the case of ASCII letters.
  const Account* Find(std::string_view user) const;
  // Find with a domain: the user's account when `domain` is empty, the account has no domain,
  // or both name the same domain ignoring the case of ASCII letters; else nullptr.
  const Account* Find(std::string_view user, std::string_view domain) const override;

  // Grace logins are counted down as a directory does: every authenticated login with an
  // expired password and a grace count from 1 to 254 uses one, so that a user with 3 left logs
  // in 3 times and is then refused (-5042). 255 stays unlimited. AnswerFor is Answer with the
  // grace logins still left; CountLogin records a login's outcome. Both are thread-safe.
  framework::PasswordAnswer AnswerFor(const Account& account) const override;
  void CountLogin(const Account& account, bool authenticated) const override;

  std::shared_ptr<GraceLedger> grace = std::make_shared<GraceLedger>();
};

// ParseDirectory parses the JSON text of a directory: an object whose one field "users" is an
// array of objects with the fields of Account. nlohmann-json's SAX parser reads the text once,
// front to back, with no recursion; the handler takes the format's fixed nesting (three levels)
// and refuses a value of another shape than its field's at once, so no input can nest deeper.
// Numbers are range-checked as they are read; a NUL character (\u0000) in any string is refused.
// Texts above kMaxDirectorySize are refused. On bad input it returns nullopt and sets `error` to
// one line naming `source`, the line and the field.
std::optional<Directory> ParseDirectory(std::string_view text, const std::string& source,
                                        std::string* error);

// LoadDirectory reads and parses a file; BuiltInDirectory parses the compiled-in default. A path
// that is not a regular file (a folder, a device, a pipe) or a file larger than kMaxDirectorySize
// is refused (a symbolic link is followed: its target is checked); a file that others than its
// owner and group may read gets a warning on stderr, since it holds passwords.
inline constexpr size_t kMaxDirectorySize = 4 * 1024 * 1024;
std::optional<Directory> LoadDirectory(const std::string& path, std::string* error);
Directory BuiltInDirectory();

// Where a program finds its directory without --directory: the file the environment variable
// VESKAR_DIRECTORY names, else the system-wide file when it exists.
inline constexpr char kDirectoryEnvironment[] = "VESKAR_DIRECTORY";
inline constexpr char kSystemDirectoryPath[] = "/etc/veskar/users.json";

// LoadConfiguredDirectory loads `option` (the --directory value) when given (kBuiltInDirectoryName:
// the built-in directory), else the file VESKAR_DIRECTORY names, else kSystemDirectoryPath when it
// exists; else nothing, with `error` saying what to give: the built-in directory is never a
// fallback. `program` names the caller in the error.
inline constexpr char kBuiltInDirectoryName[] = "builtin";
std::optional<Directory> LoadConfiguredDirectory(const std::optional<std::string>& option,
                                                 const char* program, std::string* error);

}  // namespace host

#endif  // VESKAR_HOST_DIRECTORY_H_
