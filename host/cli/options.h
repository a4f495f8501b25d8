// veskar-host's command line, parsed with CLI11: the subcommands demo, login, replay and serve,
// the options they share in one place, `--help` on each listing every option with its default,
// and every value checked before a command runs.
#ifndef VESKAR_HOST_OPTIONS_H_
#define VESKAR_HOST_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "serve/settings.h"

namespace host {

inline constexpr int kExitUsageError = 2;

// The options every command takes, before or after the command.
struct CommonSettings {
  std::optional<std::string> library;    // default: the installed or built libveskar.so
  std::optional<std::string> directory;  // default: $VESKAR_DIRECTORY, the system file, built-in
  bool trace = false;
  bool show_secrets = false;
};

// The framework's answer to the password fetches, as login and replay take it.
struct AnswerSettings {
  std::optional<std::string> password;
  bool expired = false;
  std::optional<int32_t> grace;
  std::optional<int32_t> fetch_result;
};

struct LoginSettings {
  std::string user = "User";
  std::optional<std::string> domain;  // default: the directory's
  std::optional<std::string> password_file;
  bool password_prompt = false;
  std::string kind = "ntlmv2";
  std::string form = "ext";
  int32_t level = 0;
  std::optional<std::string> key;
  std::optional<std::string> save_request;
  AnswerSettings answer;
};

struct ReplaySettings {
  std::string in = "-";
  bool hex = false;
  bool binary = false;
  std::optional<std::string> user;  // default: the record's userName
  bool raw = false;
  AnswerSettings answer;
};

struct CommandLine {
  std::string command;  // demo, login, replay or serve
  CommonSettings common;
  LoginSettings login;
  ReplaySettings replay;
  ServeSettings serve;
};

// ParseCommandLine fills `out`, or returns the exit code to end with: 0 after --help, 2 after a
// message on stderr for a bad command line. Never throws.
std::optional<int> ParseCommandLine(int argc, char** argv, CommandLine* out) noexcept;

}  // namespace host

#endif  // VESKAR_HOST_OPTIONS_H_
