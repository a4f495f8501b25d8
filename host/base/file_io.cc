/*
 * Loops over write() until the whole buffer is out, advancing past what each call took; an empty
 * buffer succeeds without a write.
 */
#include "base/file_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace host {

bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        errno = EIO;
      }
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace host
