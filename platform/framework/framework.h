// The framework stand-in. A Session carries one login: the message the client sends, the reply it
// gets back, the user's password answers and a trace sink that is on or off. Its address is the
// session handle that the LGN_* operations receive; it records every call they get, in order.
// Sessions share nothing and may run on different threads at once.
#ifndef VESKAR_PLATFORM_FRAMEWORK_FRAMEWORK_H_
#define VESKAR_PLATFORM_FRAMEWORK_FRAMEWORK_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework_api.h"

namespace framework {

enum class CallKind { kBegin, kRead, kWrite, kEnd, kGetPassword, kTraceEnabled, kTraceEx };

// One LGN_* call: the Write length, the End code, or 0.
struct Call {
  CallKind kind;
  int32_t value = 0;
  bool operator==(const Call&) const = default;
};

// What LGN_GetPassword answers for one fetch. Its units are the password: every copy of an answer
// wipes them when it is destroyed.
struct PasswordAnswer {
  std::vector<uint16_t> units;              // written into the caller's buffer (as much as fits)
  std::optional<uint32_t> reported_length;  // the length reported; units.size() when unset
  uint32_t flags = 0;                       // bit 0: expired
  int32_t grace_logins = 0;
  uint32_t other_info = 0;
  int32_t result = 0;  // the code LGN_GetPassword returns

  ~PasswordAnswer();
};

// UnitsFromUtf8 turns a UTF-8 string into the UTF-16 units of a password answer. Characters
// above U+FFFF become surrogate pairs. The vector is sized once, before it is filled, so no
// smaller copy of the units is left behind in freed memory.
std::vector<uint16_t> UnitsFromUtf8(std::string_view utf8);

class Session {
 public:
  void* handle() { return this; }
  static Session* FromHandle(void* handle) { return static_cast<Session*>(handle); }

  // --- What the framework answers.
  int32_t begin_result = 0;
  int32_t read_result = 0;
  std::vector<uint8_t> message;  // delivered by LGN_Read: at most 3040 bytes land in the buffer
  std::optional<int32_t> read_length;  // the length LGN_Read reports; message.size() when unset
  int32_t write_result = 0;
  // One answer per password fetch; the last one answers every later fetch. With none, every
  // fetch fails with -1697 (passwords switched off).
  std::vector<PasswordAnswer> passwords;
  bool trace_enabled = false;
  int32_t trace_result = 0;  // what LGN_TraceEx returns
  // Recording every call costs an allocation now and then; benchmarks turn it off.
  bool record_calls = true;

  // --- What the method did.
  std::vector<Call> calls;
  std::vector<std::string> trace_lines;
  std::optional<std::vector<uint8_t>> reply;  // the bytes handed to LGN_Write
  std::optional<int32_t> end_code;
  // The buffer the method's last LGN_Read filled: its record buffer.
  const uint8_t* read_buffer = nullptr;
  int begin_calls = 0;
  int end_calls = 0;
  int write_calls = 0;
  int password_fetches = 0;

  // Reset forgets what the method did, keeping the script.
  void Reset();

  // Record adds one call to `calls` when recording is on.
  void Record(CallKind kind, int32_t value = 0) {
    if (record_calls) {
      calls.push_back(Call{kind, value});
    }
  }
};

// A method library loaded with dlopen; its entry is `veskar` at VESKAR_VERSION_1.0.0.
class MethodLibrary {
 public:
  using Entry = int32_t (*)(void*);

  // Load opens `path` with every symbol bound at once. On failure it returns null and says why.
  static std::unique_ptr<MethodLibrary> Load(const std::string& path, std::string* error);
  MethodLibrary(const MethodLibrary&) = delete;
  MethodLibrary& operator=(const MethodLibrary&) = delete;
  ~MethodLibrary();

  // Run calls the method once for the session, as the framework does for one login.
  int32_t Run(Session& session) const { return entry_(session.handle()); }
  // RunHandle calls the method with a raw handle, null included.
  int32_t RunHandle(void* handle) const { return entry_(handle); }

 private:
  MethodLibrary(void* dl, Entry entry) : dl_(dl), entry_(entry) {}
  void* dl_;
  Entry entry_;
};

}  // namespace framework

#endif  // VESKAR_PLATFORM_FRAMEWORK_FRAMEWORK_H_
