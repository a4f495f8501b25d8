// veskar-host users: the user directory file managed from the command line (add, passwd, set,
// remove, list, show), each change made whole or not at all, and veskar-authd told to re-read it.
#ifndef VESKAR_HOST_CLI_USERS_H_
#define VESKAR_HOST_CLI_USERS_H_

#include <cstdint>
#include <optional>
#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace host {

struct UsersSettings {
  std::string action;  // add, passwd, set, remove, list or show
  std::string user;
  std::optional<std::string> domain;
  std::optional<std::string> comment;
  bool password_stdin = false;
  bool expired = false;      // --expired
  bool not_expired = false;  // --not-expired (set)
  std::optional<int32_t> grace_logins;
  std::optional<std::string> pid_file;
  bool no_reload = false;
};

// AddUsersCommands adds the actions of `users` (the subcommand) with their options, bound to `s`.
void AddUsersCommands(CLI::App* users, UsersSettings* s);

// The directory file of the users command: --directory, else $VESKAR_DIRECTORY, else
// /etc/veskar/users.json (never the built-in one).
// RunUsers runs the action: exit 0 when done, 1 when the change is refused (no such user, a user
// already there, a file that cannot be read or written: the file is then as it was), 2 for a
// usage error.
int RunUsers(const UsersSettings& s, const std::optional<std::string>& directory_option);

}  // namespace host

#endif  // VESKAR_HOST_CLI_USERS_H_
