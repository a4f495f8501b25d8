// Test controls of the crypto-service stand-in: a per-thread fault plan, counters of live handles
// and a per-thread log of the KRY_* operations called. Everything here acts on the calling
// thread only; the service behaves normally until a test sets a fault or starts the log, and
// Reset() returns it to that state.
#ifndef VESKAR_PLATFORM_KRY_KRY_TESTING_H_
#define VESKAR_PLATFORM_KRY_KRY_TESTING_H_

#include <cstdint>
#include <ostream>
#include <vector>

#define KRY_TESTING_API __attribute__((visibility("default")))

namespace kry_testing {

enum class Op : uint8_t {
  kInit,
  kCreateContext,
  kDestroyContext,
  kInjectKey,
  kDestroyObject,
  kDataEncryptInit,
  kEncrypt,
  kDigestInit,
  kDigest,
};
inline constexpr int kOpCount = 9;

// One logged call: the operation and the code it returned.
struct LoggedCall {
  Op op;
  int32_t result;
  bool operator==(const LoggedCall&) const = default;
};

// OpName returns the name of the KRY_* function of `op`, e.g. "KRY_Encrypt".
KRY_TESTING_API const char* OpName(Op op);

// FailCall makes the `nth` next call of `op` (1: the very next) return `code` instead of working.
// A failed create or inject issues no handle; a failed destroy still releases its handle (it
// only reports the code). One plan per operation: a second FailCall for `op` replaces the first.
KRY_TESTING_API void FailCall(Op op, int32_t code, uint32_t nth = 1);

// ReportEncryptLength makes the `nth` next successful KRY_Encrypt report `length` output bytes.
// The 8 cipher bytes are written as usual; bytes past them are filled with 0xEE, never beyond the
// output length the caller gave.
KRY_TESTING_API void ReportEncryptLength(uint32_t length, uint32_t nth = 1);

// ReportDigestLength does the same for KRY_Digest and its 16 digest bytes.
KRY_TESTING_API void ReportDigestLength(uint32_t length, uint32_t nth = 1);

// StartLog clears the log and starts recording every KRY_* call of this thread.
KRY_TESTING_API void StartLog();

// TakeLog returns the calls recorded since StartLog (or the last TakeLog) and clears them.
KRY_TESTING_API std::vector<LoggedCall> TakeLog();

// TakeLoggedOps is TakeLog without the codes.
KRY_TESTING_API std::vector<Op> TakeLoggedOps();

// Reset drops every planned fault and the log and stops recording. Handles stay as they are.
KRY_TESTING_API void Reset();

// The numbers of contexts and key objects this thread holds now.
KRY_TESTING_API int LiveContexts();
KRY_TESTING_API int LiveKeyObjects();

// The argument of this thread's last successful KRY_Init, null before the first.
KRY_TESTING_API const void* LastInitModuleId();

inline std::ostream& operator<<(std::ostream& os, Op op) {
  return os << OpName(op);
}
inline std::ostream& operator<<(std::ostream& os, const LoggedCall& call) {
  return os << OpName(call.op) << "=" << call.result;
}

// ScopedReset calls Reset when it leaves its scope, so a failing test leaves no plan behind.
class ScopedReset {
 public:
  ScopedReset() = default;
  ScopedReset(const ScopedReset&) = delete;
  ScopedReset& operator=(const ScopedReset&) = delete;
  ~ScopedReset() { Reset(); }
};

}  // namespace kry_testing

#endif  // VESKAR_PLATFORM_KRY_KRY_TESTING_H_
