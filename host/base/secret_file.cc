/*
 * Opens the file once and does the rest through that descriptor: checks of type, size and
 * permissions, then a read loop into a vector that wipes its blocks. Local guard objects close the
 * descriptor and wipe the read buffer on each return that follows their construction. The size
 * limit is applied both to the size fstat reports and to the bytes that arrive, since the file can
 * grow in between.
 */
#include "base/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "wipe.h"

namespace host {

std::optional<SecretChars> ReadSecretFile(const std::string& path, const char* what,
                                          size_t max_size, const char* warning,
                                          std::string* error) {
  const std::string file = std::string("the ") + what + " file";
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer, so the regular-file check
  // below gets to refuse it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = path + ": cannot open " + file + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat st {};
  // Reads errno when called, so it must run right after the failed call.
  const auto cannot_read = [&] {
    return path + ": cannot read " + file + ": " + std::strerror(errno);
  };
  if (fstat(fd, &st) != 0) {
    *error = cannot_read();
    return std::nullopt;
  }
  const std::string too_large =
      path + ": " + file + " is larger than " + std::to_string(max_size) + " bytes";
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": " + file + " is not a regular file";
    return std::nullopt;
  }
  if (static_cast<unsigned long long>(st.st_size) > max_size) {
    *error = too_large;
    return std::nullopt;
  }
  if (warning != nullptr && (st.st_mode & S_IROTH) != 0) {
    (void)std::fprintf(stderr, "warning: %s: %s %s\n", path.c_str(), file.c_str(), warning);
  }
  SecretChars text;
  text.reserve(static_cast<size_t>(st.st_size));
  std::array<char, 65536> chunk{};
  struct ChunkWiper {
    std::array<char, 65536>& chunk;
    ~ChunkWiper() { SecureWipe(chunk.data(), chunk.size()); }
  } wiper{chunk};
  for (;;) {
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      *error = cannot_read();
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    if (text.size() + static_cast<size_t>(n) > max_size) {
      *error = too_large;
      return std::nullopt;
    }
    text.insert(text.end(), chunk.begin(), chunk.begin() + n);
  }
  return text;
}

}  // namespace host
