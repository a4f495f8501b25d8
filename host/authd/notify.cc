/*
 * Sends a state string to the service manager as a datagram, and formats the clock reading that
 * goes with a reload notice.
 */
#include "authd/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host::authd {

bool Notify(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') {
    return true;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t length = std::strlen(path);
  if (length >= sizeof addr.sun_path || (path[0] != '/' && path[0] != '@')) {
    return false;
  }
  std::memcpy(addr.sun_path, path, length);
  if (path[0] == '@') {
    addr.sun_path[0] = '\0';
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  // The length leaves out a closing NUL: in an abstract address each byte belongs to the name, so
  // a trailing zero would name another socket.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const bool sent =
      sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
             size) == static_cast<ssize_t>(state.size());
  (void)close(fd);
  return sent;
}

std::string_view MonotonicUsecField(char (&buffer)[64]) {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds and nanoseconds become whole microseconds: 2 s and 5000 ns give 2000005.
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
  const int n = std::snprintf(buffer, sizeof buffer, "MONOTONIC_USEC=%lld", usec);
  return {buffer, n > 0 ? static_cast<size_t>(n) : 0};
}

}  // namespace host::authd
