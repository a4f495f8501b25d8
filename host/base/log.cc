#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <string_view>

namespace host::log {
namespace {

std::atomic<bool> g_enabled{true};

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

// Write hands a whole line (or a line and its trace lines) to standard error in one write()
// call, under the lock so that lines never mix; the kernel has it when Write returns, with no
// buffer in this process to lose. A write cut short goes on with the rest, still under the lock.
void Write(std::string_view text) noexcept {
  if (!g_enabled.load(std::memory_order_relaxed)) {
    return;
  }
  const std::lock_guard<std::mutex> lock(LogMutex());
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return;  // standard error is gone: nowhere left to say so
    }
  }
}

// Digits writes `value` as `width` decimal digits at `out`.
char* Digits(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

}  // namespace

std::string Now() {
  const auto now = std::chrono::system_clock::now();
  const time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  tm utc{};
  gmtime_r(&t, &utc);
  // 2026-12-22T16:11:51.341Z
  std::string text(24, ' ');
  char* p = Digits(text.data(), utc.tm_year + 1900, 4);
  *p++ = '-';
  p = Digits(p, utc.tm_mon + 1, 2);
  *p++ = '-';
  p = Digits(p, utc.tm_mday, 2);
  *p++ = 'T';
  p = Digits(p, utc.tm_hour, 2);
  *p++ = ':';
  p = Digits(p, utc.tm_min, 2);
  *p++ = ':';
  p = Digits(p, utc.tm_sec, 2);
  *p++ = '.';
  p = Digits(p, static_cast<int>(ms), 3);
  *p = 'Z';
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
