/*
 * Checks command-line values and words the messages about them. The helpers hand back a message or
 * an empty result and leave it to the caller to report it; ReportUsageError alone writes, to
 * standard error.
 */
#include "base/command_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>

namespace host {

int ReportUsageError(std::string_view program, std::string_view message, bool has_commands) {
  std::cerr << program << ": " << message << "\nrun '" << program << " --help'";
  if (has_commands) {
    std::cerr << " or '" << program << " COMMAND --help'";
  }
  std::cerr << " for the options\n";
  return kExitUsage;
}

std::string UnexpectedArgument(std::string_view argument) {
  // A lone "-" counts as a plain argument, not an option.
  if (argument.size() > 1 && argument.front() == '-') {
    return "unknown option " + std::string(argument.substr(0, argument.find('=')));
  }
  return "unexpected argument '" + std::string(argument) + "'";
}

std::optional<int> ParseDecimal(std::string_view text, int min, int max) {
  // Nine digits at most reach 999999999, which fits an int, so the loop cannot overflow. Leading
  // zeros count towards the nine.
  if (text.empty() || text.size() > 9) {
    return std::nullopt;
  }
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  if (value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

namespace {

bool IsIpAddress(const std::string& text) {
  // Sized for IPv6, so it also has room for the four bytes of an IPv4 address.
  in6_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1 ||
         inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace

std::string BindAddressProblem(std::string_view address) {
  const std::string text(address);
  if (IsIpAddress(text)) {
    return "";
  }
  // HOST:PORT or [HOST]:PORT, the port in decimal.
  const size_t colon = text.rfind(':');
  // Reached only when the whole text is no address, so "::1" is never split at its last colon.
  // "[::1]:8080" yields host ::1 and port 8080 for the hint.
  if (colon != std::string::npos && colon + 1 < text.size() &&
      ParseDecimal(std::string_view(text).substr(colon + 1), 0, 65535)) {
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (IsIpAddress(host)) {
      return "takes an address only: the port goes in --port (--bind " + host + " --port " +
             text.substr(colon + 1) + ")";
    }
  }
  return "'" + text + "' is not an IPv4 or IPv6 address (a host name is not resolved)";
}

bool ReadNamedFile(const std::string& path, size_t limit, std::string* text, std::string* error) {
  const bool standard_input = path == "-";
  const std::string name = standard_input ? std::string("standard input") : path;
  const int fd = standard_input ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = name + ": cannot open: " + std::strerror(errno);
    return false;
  }
  // Closes the file on every return below, but leaves standard input open because it was not
  // opened here.
  struct Closer {
    int fd;
    bool owned;
    ~Closer() {
      if (owned) {
        close(fd);
      }
    }
  } closer{fd, !standard_input};
  struct stat st {};
  // Opening a folder for reading succeeds, so it is caught here to give a clearer message than the
  // failed read would.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    *error = name + ": is a folder, not a file";
    return false;
  }
  text->clear();
  std::array<char, 65536> chunk{};
  for (;;) {
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) {
      // A signal interrupted the read before any data came; trying again loses nothing.
      continue;
    }
    if (n < 0) {
      *error = name + ": cannot read: " + std::strerror(errno);
      return false;
    }
    if (n == 0) {
      return true;
    }
    // Checked before appending, so the text never grows past the limit; exactly limit bytes are
    // accepted. On this failure the chunks already read stay in text, so callers must go by the
    // return value.
    if (text->size() + static_cast<size_t>(n) > limit) {
      *error = name + ": larger than " + std::to_string(limit) + " bytes";
      return false;
    }
    text->append(chunk.data(), static_cast<size_t>(n));
  }
}

}  // namespace host
