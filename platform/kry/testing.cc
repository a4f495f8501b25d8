// Fault injection and the test controls of the crypto-service stand-in (kry_testing.h). A plan
// acts on the thread that set it, and only while ThreadState::instrumented is set.
#include <cstdlib>
#include <vector>

#include "kry_internal.h"
#include "kry_testing.h"

namespace kry_internal {

bool FaultFires(ThreadState& ts, kry_testing::Op op, int32_t* code) {
  Plan& fault = ts.faults[static_cast<int>(op)];
  if (!fault.Fires()) {
    return false;
  }
  *code = fault.value;
  return true;
}

void LogCall(kry_testing::Op op, int32_t code) {
  ThreadState* ts = tls_state;
  if (ts != nullptr && ts->logging) {
    ts->log.push_back(kry_testing::LoggedCall{op, code});
  }
}

void ReportLength(Plan& plan, uint8_t* output, uint32_t entry_length, uint32_t written,
                  uint32_t* outputLength) {
  if (!plan.Fires()) {
    return;
  }
  const auto reported = static_cast<uint32_t>(plan.value);
  for (uint32_t i = written; i < reported && i < entry_length; ++i) {
    output[i] = 0xEE;
  }
  *outputLength = reported;
}

}  // namespace kry_internal

namespace {

using kry_internal::Plan;
using kry_internal::ThreadState;

// ControlState is the calling thread's table, created for a test control if need be.
ThreadState* ControlState() {
  ThreadState* ts = kry_internal::StateOrCreate();
  if (ts == nullptr) {
    std::abort();  // a test control without memory has nothing sensible to do
  }
  return ts;
}

}  // namespace

namespace kry_testing {

const char* OpName(Op op) {
  switch (op) {
    case Op::kInit:
      return "KRY_Init";
    case Op::kCreateContext:
      return "KRY_CreateContext";
    case Op::kDestroyContext:
      return "KRY_DestroyContext";
    case Op::kInjectKey:
      return "KRY_InjectKey";
    case Op::kDestroyObject:
      return "KRY_DestroyObject";
    case Op::kDataEncryptInit:
      return "KRY_DataEncryptInit";
    case Op::kEncrypt:
      return "KRY_Encrypt";
    case Op::kDigestInit:
      return "KRY_DigestInit";
    case Op::kDigest:
      return "KRY_Digest";
  }
  return "KRY_?";
}

void FailCall(Op op, int32_t code, uint32_t nth) {
  ThreadState* ts = ControlState();
  ts->faults[static_cast<int>(op)] = Plan{nth, code};
  ts->instrumented = true;
}

void ReportEncryptLength(uint32_t length, uint32_t nth) {
  ThreadState* ts = ControlState();
  ts->encrypt_length = Plan{nth, static_cast<int32_t>(length)};
  ts->instrumented = true;
}

void ReportDigestLength(uint32_t length, uint32_t nth) {
  ThreadState* ts = ControlState();
  ts->digest_length = Plan{nth, static_cast<int32_t>(length)};
  ts->instrumented = true;
}

void StartLog() {
  ThreadState* ts = ControlState();
  ts->log.clear();
  ts->logging = true;
  ts->instrumented = true;
}

std::vector<LoggedCall> TakeLog() {
  ThreadState* ts = ControlState();
  std::vector<LoggedCall> out;
  out.swap(ts->log);
  return out;
}

std::vector<Op> TakeLoggedOps() {
  std::vector<Op> ops;
  for (const LoggedCall& call : TakeLog()) {
    ops.push_back(call.op);
  }
  return ops;
}

void Reset() {
  ThreadState* ts = kry_internal::tls_state;
  if (ts == nullptr) {
    return;
  }
  for (Plan& p : ts->faults) {
    p = Plan{};
  }
  ts->encrypt_length = Plan{};
  ts->digest_length = Plan{};
  ts->logging = false;
  ts->log.clear();
  ts->log.shrink_to_fit();
  ts->instrumented = false;
}

int LiveContexts() {
  return kry_internal::tls_state != nullptr ? kry_internal::tls_state->live_contexts : 0;
}

int LiveKeyObjects() {
  return kry_internal::tls_state != nullptr ? kry_internal::tls_state->live_keys : 0;
}

const void* LastInitModuleId() {
  return kry_internal::tls_last_init;
}

}  // namespace kry_testing
