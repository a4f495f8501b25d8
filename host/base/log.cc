#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <string_view>

#include "base/file_io.h"

namespace host::log {
namespace {

std::atomic<bool> g_enabled{true};

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

// Write hands a whole line (or a line and its trace lines) to standard error in one write()
// call, under the lock so that lines never mix; the kernel has it when Write returns, with no
// buffer in this process to lose. A failed write is dropped: standard error is gone, and there is
// nowhere left to say so.
void Write(std::string_view text) noexcept {
  if (!g_enabled.load(std::memory_order_relaxed)) {
    return;
  }
  const std::lock_guard<std::mutex> lock(LogMutex());
  (void)WriteAll(STDERR_FILENO, text);
}

}  // namespace

std::string Now() {
  const auto now = std::chrono::system_clock::now();
  const time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  tm utc{};
  gmtime_r(&t, &utc);
  char text[80];
  (void)std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                      static_cast<int>(ms));
  return text;
}

void Line(std::string_view client, std::string_view text,
          const std::vector<std::string>* trace) noexcept {
  try {
    std::string out = Now();
    out.reserve(out.size() + client.size() + text.size() + 3);
    out += ' ';
    out += client;
    out += ' ';
    out += text;
    out += '\n';
    if (trace) {
      for (const std::string& line : *trace) {
        out += "trace: ";
        for (const char c : line) {
          out += c == '\n'   ? std::string_view("\\n")
                 : c == '\r' ? std::string_view("\\r")
                             : std::string_view(&c, 1);
        }
        out += '\n';
      }
    }
    Write(out);
  } catch (const std::exception&) {
    Write("log line lost: out of memory\n");
  }
}

void Note(std::string_view text) noexcept {
  try {
    Write(Now() + " " + std::string(text) + "\n");
  } catch (const std::exception&) {
    Write("log line lost: out of memory\n");
  }
}

void SetEnabled(bool enabled) noexcept {
  g_enabled.store(enabled, std::memory_order_relaxed);
}

}  // namespace host::log
