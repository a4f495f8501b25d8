// Readiness and reload notices to the service manager (the sd_notify protocol): one datagram to the
// socket $NOTIFY_SOCKET names ("@" at its start: an abstract socket). Without it, nothing is sent.
#ifndef VESKAR_HOST_AUTHD_NOTIFY_H_
#define VESKAR_HOST_AUTHD_NOTIFY_H_

#include <string_view>

namespace host::authd {

// Notify sends `state` ("READY=1", "RELOADING=1", "STOPPING=1", "STATUS=..."); false when
// $NOTIFY_SOCKET is set and the datagram could not be sent.
bool Notify(std::string_view state);

// MonotonicUsec is "MONOTONIC_USEC=N" for the RELOADING=1 notice.
std::string_view MonotonicUsecField(char (&buffer)[64]);

}  // namespace host::authd

#endif  // VESKAR_HOST_AUTHD_NOTIFY_H_
