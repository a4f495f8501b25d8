// What the host programs say about their command lines, in one wording: an unknown option, a
// stray argument, a number outside its range, a file that cannot be read, and the hint that
// follows every such message.
#ifndef VESKAR_HOST_BASE_COMMAND_LINE_H_
#define VESKAR_HOST_BASE_COMMAND_LINE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace host {

inline constexpr int kExitUsage = 2;

// ReportUsageError writes the two lines a bad command line is answered with,
//   PROGRAM: MESSAGE
//   run 'PROGRAM --help' for the options
// (with `has_commands`: run 'PROGRAM --help' or 'PROGRAM COMMAND --help' for the options) on
// standard error, and returns kExitUsage.
int ReportUsageError(std::string_view program, std::string_view message, bool has_commands);

// UnexpectedArgument is the message for an argument no option or command takes: "unknown
// option --name" (without any "=value", which may be a secret), else "unexpected argument 'x'".
std::string UnexpectedArgument(std::string_view argument);

// ParseDecimal reads a number written in decimal digits only (no sign, no blank, no "0x"
// prefix: "010" is ten, not eight) from `min` to `max`.
std::optional<int> ParseDecimal(std::string_view text, int min, int max);

// BindAddressProblem is empty when `address` is an IPv4 or IPv6 address a server can listen on,
// else why not; for an address with a port ("0.0.0.0:8080", "[::1]:8080") it says that the port
// goes in --port.
std::string BindAddressProblem(std::string_view address);

// ReadNamedFile reads the whole of a file named on the command line ("-": standard input) of at
// most `limit` bytes. On failure it sets `error` to one line naming the file and saying why: it
// cannot be opened, it is a folder, reading it failed, or it is larger than `limit`.
bool ReadNamedFile(const std::string& path, size_t limit, std::string* text, std::string* error);

}  // namespace host

#endif  // VESKAR_HOST_BASE_COMMAND_LINE_H_
