// The parts of the crypto-service stand-in share this: the handle tables (handles.cc), the
// operations (operations.cc) and the fault injection and test controls (testing.cc).
//
// Threads. Every thread that creates a context gets a handle table of its own, so no operation
// takes a lock: a handle is valid only on the thread that created it. A handle is
//   bits 31-22: the thread's tag (unique among the threads that hold a table),
//   bits 21-12: the slot in that thread's table,
//   bits 11-0:  the slot's generation (1-4095; 0 is never issued, so neither is handle 0).
// A handle of another thread, of a released object or of the wrong kind is refused with
// KRY_ERR_BAD_HANDLE. Freed slots are reused oldest first, so a stale handle is refused until
// its slot has been issued another 4095 times. A thread holds at most 1024 contexts and key
// objects together (KRY_ERR_NO_MEMORY beyond), and at most 1024 threads hold tables at once.
// A thread's table, with every context and key object still in it, is wiped and freed when the
// thread exits.
#ifndef VESKAR_PLATFORM_KRY_KRY_INTERNAL_H_
#define VESKAR_PLATFORM_KRY_KRY_INTERNAL_H_

#include <openssl/des.h>
#include <openssl/md4.h>

#include <cstdint>
#include <vector>

#include "crypto_service_api.h"
#include "kry_testing.h"
#include "wipe.h"

// The library exports the KRY_* operations and the test controls only.
#define KRY_EXPORT extern "C" __attribute__((visibility("default")))

namespace kry_internal {

inline constexpr uint32_t kTagShift = 22;
inline constexpr uint32_t kSlotShift = 12;
inline constexpr uint32_t kSlotMask = 0x3FF;
inline constexpr uint32_t kGenerationMask = 0xFFF;
inline constexpr uint16_t kNoSlot = 0xFFFF;

enum class Kind : uint8_t { kFree, kContext, kKey };
enum class Operation : uint8_t { kNone, kEncrypt, kDigest };

// One slot of a handle table: a context or a key object.
struct Entry {
  uint16_t generation;
  Kind kind;
  Operation operation;  // context: the operation its last *Init started
  uint16_t next_free;
  uint8_t dirty;           // context: `state` holds key or digest material
  uint8_t may_encrypt;     // key object
  uint8_t key[8];          // key object
  uint32_t owner;          // key object: its context's handle
  uint32_t live_keys;      // context
  uint32_t operation_key;  // context: the key object of the encryption in progress
  union {
    DES_key_schedule schedule;
    MD4_CTX md4;
  } state;  // context
};

// A planned fault or reported length: fires on the countdown-th call from now.
struct Plan {
  uint32_t countdown = 0;  // 0: none; otherwise fires when it drops to 0
  int32_t value = 0;

  bool Fires() { return countdown != 0 && --countdown == 0; }
};

// The calling thread's table, and its test plan.
struct ThreadState {
  uint32_t tag = 0;
  Entry* entries = nullptr;
  uint32_t capacity = 0;
  uint16_t free_head = kNoSlot;
  uint16_t free_tail = kNoSlot;
  int live_contexts = 0;
  int live_keys = 0;
  bool instrumented = false;  // a test set a plan or started the log
  Plan faults[kry_testing::kOpCount];
  Plan encrypt_length;
  Plan digest_length;
  bool logging = false;
  std::vector<kry_testing::LoggedCall> log;
};

// The calling thread's table; null until it first creates a context or sets a test control.
inline thread_local ThreadState* tls_state = nullptr;
// The argument of the thread's last successful KRY_Init.
inline thread_local const void* tls_last_init = nullptr;

// ---- handles.cc

// StateOrCreate returns the calling thread's table, creating it at first use; null when there
// is no memory or no free tag.
ThreadState* StateOrCreate();

// Grow doubles the table (or makes its first one), keeping the free list oldest first. It
// returns false at the limit or without memory.
bool Grow(ThreadState& ts);

// Lookup returns the live entry of `kind` that `handle` names in `ts`, or null.
inline Entry* Lookup(ThreadState* ts, uint32_t handle, Kind kind) {
  if (ts == nullptr || (handle >> kTagShift) != ts->tag) {
    return nullptr;
  }
  const uint32_t slot = (handle >> kSlotShift) & kSlotMask;
  if (slot >= ts->capacity) {
    return nullptr;
  }
  Entry* e = &ts->entries[slot];
  if (e->kind != kind || e->generation != (handle & kGenerationMask)) {
    return nullptr;
  }
  return e;
}

// HandleOf is the handle of the live object in slot `slot`.
inline uint32_t HandleOf(const ThreadState& ts, uint32_t slot) {
  return (ts.tag << kTagShift) | (slot << kSlotShift) | ts.entries[slot].generation;
}

// Issue takes the oldest free slot for an object of `kind` and sets its bookkeeping. It may
// move the table, so entry pointers taken before it are stale afterwards.
inline bool Issue(ThreadState& ts, Kind kind, uint32_t* handle, Entry** entry) {
  if (ts.free_head == kNoSlot && !Grow(ts)) {
    return false;
  }
  const uint16_t slot = ts.free_head;
  Entry& e = ts.entries[slot];
  ts.free_head = e.next_free;
  if (ts.free_head == kNoSlot) {
    ts.free_tail = kNoSlot;
  }
  // 1 to 4095 in turn (a slot never yet issued holds 0).
  const uint16_t generation =
      e.generation >= kGenerationMask ? uint16_t{1} : static_cast<uint16_t>(e.generation + 1);
  // Release wiped the secrets; the bookkeeping is set afresh here.
  e.generation = generation;
  e.kind = kind;
  e.operation = Operation::kNone;
  e.dirty = 0;
  e.next_free = kNoSlot;
  e.may_encrypt = 0;
  e.owner = 0;
  e.live_keys = 0;
  e.operation_key = 0;
  *handle = (ts.tag << kTagShift) | (uint32_t{slot} << kSlotShift) | generation;
  *entry = &e;
  return true;
}

// Release wipes what the object holds and returns its slot to the free list.
inline void Release(ThreadState& ts, uint32_t handle) {
  const auto slot = static_cast<uint16_t>((handle >> kSlotShift) & kSlotMask);
  Entry& e = ts.entries[slot];
  if (e.kind == Kind::kKey) {
    SecureWipe(e.key, sizeof e.key);
  } else if (e.dirty != 0) {
    SecureWipe(&e.state, sizeof e.state);
  }
  e.kind = Kind::kFree;
  e.next_free = kNoSlot;
  if (ts.free_tail == kNoSlot) {
    ts.free_head = slot;
  } else {
    ts.entries[ts.free_tail].next_free = slot;
  }
  ts.free_tail = slot;
}

// ---- testing.cc

// FaultFires tells whether a planned fault fires for this call of `op`, and its code.
bool FaultFires(ThreadState& ts, kry_testing::Op op, int32_t* code);

// LogCall records the call in the thread's log when the log is on.
void LogCall(kry_testing::Op op, int32_t code);

// ReportLength applies a planned output length after a successful call: bytes from `written` to
// the reported length are filled with 0xEE, never past the caller's `entry_length`.
void ReportLength(Plan& plan, uint8_t* output, uint32_t entry_length, uint32_t written,
                  uint32_t* outputLength);

// Serve runs one operation, `body(ts)` with the thread's table (null before its first context),
// and, when a test has set a plan on this thread, applies the planned fault and logs the call.
// A destroy whose fault fires still releases its handle.
template <typename Body>
int32_t Serve(kry_testing::Op op, Body body) {
  ThreadState* ts = tls_state;
  if (ts == nullptr || !ts->instrumented) {
    return body(ts);
  }
  int32_t rc = 0;
  if (FaultFires(*ts, op, &rc)) {
    if (op == kry_testing::Op::kDestroyContext || op == kry_testing::Op::kDestroyObject) {
      (void)body(ts);
    }
  } else {
    rc = body(ts);
  }
  LogCall(op, rc);
  return rc;
}

}  // namespace kry_internal

#endif  // VESKAR_PLATFORM_KRY_KRY_INTERNAL_H_
