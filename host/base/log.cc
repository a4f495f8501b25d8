#include "base/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>

namespace host::log {
namespace {

std::atomic<bool> g_enabled{true};

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

void Write(const std::string& text) noexcept {
  if (!g_enabled.load(std::memory_order_relaxed)) {
    return;
  }
  const std::lock_guard<std::mutex> lock(LogMutex());
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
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
