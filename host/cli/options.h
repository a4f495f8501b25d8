// veskar-host's command line, parsed with CLI11: the subcommands demo, login, replay and serve,
// the options they share in one place, `--help` on each listing every option with its default,
// and every value checked before a command runs.
#ifndef VESKAR_HOST_OPTIONS_H_
#define VESKAR_HOST_OPTIONS_H_

#include <map>
#include <optional>
#include <set>
#include <string>

#include "serve/settings.h"

namespace host {

inline constexpr int kExitUsageError = 2;

struct CommandLine {
  std::string command;  // demo, login, replay or serve
  // The values given (and the defaults of options that have one) by option name without "--",
  // and the flags given.
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  ServeSettings serve;

  bool Has(const std::string& name) const { return values.count(name) || flags.count(name); }
  std::string Get(const std::string& name, const std::string& fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
};

// ParseCommandLine fills `out`, or returns the exit code to end with: 0 after --help, 2 after a
// message on stderr for a bad command line. Never throws.
std::optional<int> ParseCommandLine(int argc, char** argv, CommandLine* out) noexcept;

}  // namespace host

#endif  // VESKAR_HOST_OPTIONS_H_
