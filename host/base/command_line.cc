#include "base/command_line.h"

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
  if (argument.size() > 1 && argument.front() == '-') {
    return "unknown option " + std::string(argument.substr(0, argument.find('=')));
  }
  return "unexpected argument '" + std::string(argument) + "'";
}

std::optional<int> ParseDecimal(std::string_view text, int min, int max) {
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

bool ReadNamedFile(const std::string& path, size_t limit, std::string* text, std::string* error) {
  const bool standard_input = path == "-";
  const std::string name = standard_input ? std::string("standard input") : path;
  const int fd = standard_input ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = name + ": cannot open: " + std::strerror(errno);
    return false;
  }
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
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    *error = name + ": is a folder, not a file";
    return false;
  }
  text->clear();
  std::array<char, 65536> chunk{};
  for (;;) {
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      *error = name + ": cannot read: " + std::strerror(errno);
      return false;
    }
    if (n == 0) {
      return true;
    }
    if (text->size() + static_cast<size_t>(n) > limit) {
      *error = name + ": larger than " + std::to_string(limit) + " bytes";
      return false;
    }
    text->append(chunk.data(), static_cast<size_t>(n));
  }
}

}  // namespace host
