// The host's log: one line per event on standard error, each starting with the UTC time, written
// whole under a lock so that lines of concurrent handshakes never mix. Callers pass text that holds
// no password, hash, response or key.
#ifndef VESKAR_HOST_LOG_H_
#define VESKAR_HOST_LOG_H_

#include <string>
#include <string_view>
#include <vector>

namespace host::log {

// Now is the current UTC time as 2026-12-22T16:11:51.341Z.
std::string Now();

// Line writes "TIME CLIENT TEXT", then each trace line as "trace: LINE" with CR and LF escaped.
void Line(std::string_view client, std::string_view text,
          const std::vector<std::string>* trace = nullptr) noexcept;

// Note writes "TIME TEXT" (start and stop lines, warnings).
void Note(std::string_view text) noexcept;

// SetEnabled(false) drops every line (the token fuzzer's millions of refusals).
void SetEnabled(bool enabled) noexcept;

}  // namespace host::log

#endif  // VESKAR_HOST_LOG_H_
