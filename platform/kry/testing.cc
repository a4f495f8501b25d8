// Fault injection and the test controls of the crypto-service stand-in (kry_testing.h). A plan
// acts on the thread that set it, and only while Table::instrumented is set.
#include <cstdlib>
#include <vector>

#include "kry_internal.h"
#include "kry_testing.h"

namespace kry_internal {

bool FaultFires(TestState& test, kry_testing::Op op, int32_t* code) {
  Plan& fault = test.faults[static_cast<int>(op)];
  if (!fault.Fires()) {
    return false;
  }
  *code = fault.value;
  return true;
}

int32_t ServeInstrumented(kry_testing::Op op, int32_t (*body)(void*), void* arg) {
  Table* t = TableOfThisThread();
  if (t == nullptr || !t->instrumented) {
    return body(arg);
  }
  int32_t rc = 0;
  if (FaultFires(*t->test, op, &rc)) {
    if (op == kry_testing::Op::kDestroyContext || op == kry_testing::Op::kDestroyObject) {
      (void)body(arg);
    }
  } else {
    rc = body(arg);
  }
  if (t->test->logging) {
    t->test->log.push_back(kry_testing::LoggedCall{op, rc});
  }
  return rc;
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
using kry_internal::Table;
using kry_internal::TestState;

// ControlState is the calling thread's test state, created for a test control if need be; with
// `instrument`, the operations start to look at it.
TestState* ControlState(bool instrument) {
  Table* t = kry_internal::TableOrCreate();
  if (t == nullptr) {
    std::abort();  // a test control without memory has nothing sensible to do
  }
  if (t->test == nullptr) {
    t->test = new TestState;
  }
  if (instrument && !t->instrumented) {
    t->instrumented = true;
    kry_internal::g_instrumented.fetch_add(1);
  }
  return t->test;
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
  ControlState(true)->faults[static_cast<int>(op)] = Plan{nth, code};
}

void ReportEncryptLength(uint32_t length, uint32_t nth) {
  ControlState(true)->encrypt_length = Plan{nth, static_cast<int32_t>(length)};
}

void ReportDigestLength(uint32_t length, uint32_t nth) {
  ControlState(true)->digest_length = Plan{nth, static_cast<int32_t>(length)};
}

void StartLog() {
  TestState* test = ControlState(true);
  test->log.clear();
  test->logging = true;
}

std::vector<LoggedCall> TakeLog() {
  std::vector<LoggedCall> out;
  out.swap(ControlState(false)->log);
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
  Table* t = kry_internal::TableOfThisThread();
  if (t == nullptr) {
    return;
  }
  delete t->test;
  t->test = nullptr;
  if (t->instrumented) {
    t->instrumented = false;
    kry_internal::g_instrumented.fetch_sub(1);
  }
}

// The operations keep no counts; these count the issued slots of the thread's table.
int LiveContexts() {
  const Table* t = kry_internal::TableOfThisThread();
  int n = 0;
  for (uint32_t i = 0; t != nullptr && i < t->fresh; ++i) {
    n += t->slots[i].handle != 0 ? 1 : 0;
  }
  return n;
}

int LiveKeyObjects() {
  const Table* t = kry_internal::TableOfThisThread();
  int n = 0;
  for (uint32_t i = 0; t != nullptr && i < t->fresh; ++i) {
    n += t->slots[i].handle != 0 ? __builtin_popcount(t->slots[i].key_places) : 0;
  }
  return n;
}

const void* LastInitModuleId() {
  const Table* t = kry_internal::TableOfThisThread();
  return t != nullptr ? t->last_init : nullptr;
}

}  // namespace kry_testing
