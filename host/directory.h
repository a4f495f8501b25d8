// The user directory the host answers password fetches from: per user the password and the
// framework's answers (expiry flag, grace logins, or a failure code of the password call).
#ifndef VESKAR_HOST_DIRECTORY_H_
#define VESKAR_HOST_DIRECTORY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework.h"

namespace host {

struct Account {
  std::string user;  // UTF-8
  std::string domain;
  std::string password;
  bool expired = false;
  int32_t grace_logins = 0;
  int32_t result = 0;  // what LGN_GetPassword returns; nonzero: the fetch fails with it
  std::string comment;

  // Answer is what the framework hands out for every fetch of this user's password.
  framework::PasswordAnswer Answer() const;
};

struct Directory {
  std::string source;  // file name, or "built-in"
  std::vector<Account> accounts;

  // Find looks a user up by name, ignoring the case of ASCII letters.
  const Account* Find(std::string_view user) const;
};

// ParseDirectory parses the JSON text of a directory. On bad input it returns nullopt and sets
// `error` to one line naming `source`, the line and the field.
std::optional<Directory> ParseDirectory(std::string_view text, const std::string& source,
                                        std::string* error);

// LoadDirectory reads and parses a file; BuiltInDirectory parses the compiled-in default. A path
// that is not a regular file (a folder, a device, a pipe) or a file larger than kMaxDirectorySize
// is refused; a file that others than its owner and group may read gets a warning on stderr, since
// it holds passwords.
inline constexpr size_t kMaxDirectorySize = 4 * 1024 * 1024;
std::optional<Directory> LoadDirectory(const std::string& path, std::string* error);
Directory BuiltInDirectory();

// Where a program finds its directory without --directory: the file the environment variable
// VESKAR_DIRECTORY names, else the system-wide file when it exists.
inline constexpr char kDirectoryEnvironment[] = "VESKAR_DIRECTORY";
inline constexpr char kSystemDirectoryPath[] = "/etc/veskar/users.json";

// LoadConfiguredDirectory loads `option` (the --directory value) when given, else the file
// VESKAR_DIRECTORY names, else kSystemDirectoryPath when it exists, else the built-in directory
// with a line on stderr saying so. `program` prefixes the stderr lines.
std::optional<Directory> LoadConfiguredDirectory(const std::optional<std::string>& option,
                                                 const char* program, std::string* error);

}  // namespace host

#endif  // VESKAR_HOST_DIRECTORY_H_
