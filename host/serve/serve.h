// veskar-host serve: an HTTP server on which real NTLM clients log in through the method, over
// NTLM and Negotiate. This file is the glue: options, the acceptor's context, the HTTP server;
// every step of authentication is host/serve/http_auth.cc's and the acceptor's.
#ifndef VESKAR_HOST_SERVE_H_
#define VESKAR_HOST_SERVE_H_

#include "base/directory.h"
#include "framework.h"
#include "serve/settings.h"

namespace host {

// Serve runs the server until SIGINT or SIGTERM. Exit code 0 after a signal, 2 on a bad option
// value or when it cannot listen (a fixed port already in use). With a directory and a method it
// runs the logins in this process, with its own guard (the self-contained test server); without,
// veskar-authd at settings.socket runs them, and serve holds no password.
int Serve(const ServeSettings& settings, bool trace, const Directory* directory,
          const framework::MethodLibrary* method);

}  // namespace host

#endif  // VESKAR_HOST_SERVE_H_
