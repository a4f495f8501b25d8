// The parts of the crypto-service stand-in share this: the handle tables (handles.cc), the
// operations (operations.cc) and the fault injection and test controls (testing.cc).
//
// Threads. Every thread that creates a context gets a table of its own, so no operation takes a
// lock: a handle is valid only on the thread that created it. A table belongs to a tag, and a
// handle is
//   bits 31-22: the tag (unique among the threads that hold a table),
//   bits 21-12: the context's slot in that table,
//   bits 11-0:  a context: the slot's generation (1-2047, bit 11 clear);
//               a key object: bit 11 set, the key's place in its context (bits 10-9) and that
//               place's generation (1-511).
// A key object lives inside its context, at most four to a context. A handle resolves by
// arithmetic: the tag names its table in a fixed array (each table is made once for its tag and
// never moved), pthread_self() is compared with the table's owner, and the object's own copy of
// its handle with the handle given. A handle of another thread, of a released object or of the
// wrong kind is refused with KRY_ERR_BAD_HANDLE. A freed slot is the next one issued, with its
// generation advanced, so a stale handle is refused until its slot has been issued another 2047
// times (a key's place another 511 times). A thread holds at most 1024 contexts, a context at most
// four key objects (KRY_ERR_NO_MEMORY beyond either), and at most 1024 threads hold tables at
// once. A table's slots take memory only once issued (calloc's zeroed pages). When a thread exits,
// every context and key object still in its table is wiped and released; the table stays with
// its tag for the next thread.
#ifndef VESKAR_PLATFORM_KRY_KRY_INTERNAL_H_
#define VESKAR_PLATFORM_KRY_KRY_INTERNAL_H_

#include <openssl/des.h>
#include <openssl/md4.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "crypto_service_api.h"
#include "kry_testing.h"
#include "wipe.h"

// The library exports the KRY_* operations and the test controls only.
#define KRY_EXPORT extern "C" __attribute__((visibility("default")))

namespace kry_internal {

inline constexpr uint32_t kTagShift = 22;
inline constexpr uint32_t kMaxTags = 1024;
inline constexpr uint32_t kSlotShift = 12;
inline constexpr uint32_t kSlotMask = 0x3FF;
inline constexpr uint32_t kSlots = kSlotMask + 1;
inline constexpr uint32_t kKeyBit = 0x800;
inline constexpr uint32_t kContextGenerationMask = 0x7FF;
inline constexpr uint32_t kKeyPlaceShift = 9;
inline constexpr uint32_t kKeysPerContext = 4;
inline constexpr uint32_t kKeyGenerationMask = 0x1FF;
inline constexpr uint16_t kNoSlot = 0xFFFF;

enum class Operation : uint8_t { kNone, kEncrypt, kDigest };

// A key object, inside its context.
struct Key {
  uint32_t handle;  // 0 while the place is free
  uint16_t generation;
  uint8_t may_encrypt;
  uint8_t key[8];
};

// One slot of a table: a context and its key objects.
struct Context {
  uint32_t handle;  // 0 while the slot is free
  uint16_t generation;
  uint16_t next_free;
  Operation operation;    // the operation its last *Init started
  uint8_t dirty;          // `state` holds key or digest material
  uint8_t key_places;     // bit i set: keys[i] holds a live key object
  uint8_t operation_key;  // the place of the key of the encryption in progress
  Key keys[kKeysPerContext];
  union {
    DES_key_schedule schedule;
    MD4_CTX md4;
  } state;
};

// A planned fault or reported length: fires on the countdown-th call from now.
struct Plan {
  uint32_t countdown = 0;  // 0: none; otherwise fires when it drops to 0
  int32_t value = 0;

  bool Fires() { return countdown != 0 && --countdown == 0; }
};

// A thread's test plan and log, made by the first test control the thread calls.
struct TestState {
  Plan faults[kry_testing::kOpCount];
  Plan encrypt_length;
  Plan digest_length;
  bool logging = false;
  std::vector<kry_testing::LoggedCall> log;
};

// The table of one tag. Its owner is the thread that holds the tag now (0: none); only the owner
// touches the rest, apart from the owner check of a foreign handle. Plain data, so that calloc
// makes it: the slots take their pages only when first issued. The live handles are not counted
// here: the test controls that report them count the slots.
struct Table {
  pthread_t owner;
  uint32_t tag;
  uint16_t free_head;  // the last slot freed, kNoSlot when none
  uint16_t fresh;      // slots from here on were never issued
  bool instrumented;   // a test set a plan or started the log
  TestState* test;
  const void* last_init;  // the argument of the last successful KRY_Init
  Context slots[kSlots];
};

// The table of each tag; set once, when the tag is first taken, and never moved or freed.
extern std::atomic<Table*> g_tables[kMaxTags];
// The number of threads whose test plan or log is on; while it is 0 no operation looks for one.
extern std::atomic<int> g_instrumented;

// ---- handles.cc

// The key of the calling thread's table; its destructor hands the table back when the thread
// exits. Made when the library is loaded, before any operation can run.
extern const pthread_key_t g_table_key;

// TableOfThisThread is the calling thread's table, or null before it first needs one.
inline Table* TableOfThisThread() {
  return static_cast<Table*>(pthread_getspecific(g_table_key));
}

// TakeTableForThisThread takes a tag and its table for the calling thread; null when there is no
// memory or no free tag.
Table* TakeTableForThisThread();

// TableOrCreate returns the calling thread's table, taking a tag at first use; null when there is
// no memory or no free tag.
inline Table* TableOrCreate() {
  Table* t = TableOfThisThread();
  return t != nullptr ? t : TakeTableForThisThread();
}

// Issue takes a slot for a new context, the one freed last if any, and returns it with its
// handle set; null when the table is full.
inline Context* Issue(Table& t) {
  uint16_t slot = t.free_head;
  if (slot != kNoSlot) {
    t.free_head = t.slots[slot].next_free;
  } else if (t.fresh < kSlots) {
    slot = t.fresh++;
  } else {
    return nullptr;
  }
  Context& c = t.slots[slot];
  // 1 to 2047 in turn (a slot never yet issued holds 0).
  c.generation = c.generation >= kContextGenerationMask ? uint16_t{1}
                                                        : static_cast<uint16_t>(c.generation + 1);
  c.handle = (t.tag << kTagShift) | (uint32_t{slot} << kSlotShift) | c.generation;
  c.operation = Operation::kNone;
  return &c;
}

// ReleaseKey wipes the key object at `place` of `c` and frees the place.
inline void ReleaseKey(Context& c, uint32_t place) {
  Key& k = c.keys[place];
  k.handle = 0;
  c.key_places = static_cast<uint8_t>(c.key_places & ~(1u << place));
  SecureWipe(k.key, sizeof k.key);  // last: nothing is left to do after the call
}

// Release wipes the context and its key objects and frees its slot.
inline void Release(Table& t, Context& c) {
  const auto slot = static_cast<uint16_t>((c.handle >> kSlotShift) & kSlotMask);
  c.handle = 0;
  c.next_free = t.free_head;
  t.free_head = slot;
  while (c.key_places != 0) {
    ReleaseKey(c, static_cast<uint32_t>(__builtin_ctz(c.key_places)));
  }
  if (c.dirty != 0) {
    c.dirty = 0;
    SecureWipe(&c.state, sizeof c.state);
  }
}

// OwnerOf reads a table's owner; any thread may, to refuse a handle of a table it does not hold.
inline pthread_t OwnerOf(Table& t) {
  return std::atomic_ref<pthread_t>(t.owner).load(std::memory_order_relaxed);
}

// ContextOf returns the live context `handle` names, with its table in *table, when the calling
// thread holds that table; else null. The one thread look-up of an operation is here:
// pthread_self() against the table's owner.
inline Context* ContextOf(uint32_t handle, Table** table) {
  const pthread_t self = pthread_self();
  Table* t = g_tables[handle >> kTagShift].load(std::memory_order_acquire);
  if (t == nullptr || pthread_equal(OwnerOf(*t), self) == 0) {
    return nullptr;
  }
  Context& c = t->slots[(handle >> kSlotShift) & kSlotMask];
  if (c.handle != handle || handle == 0) {
    return nullptr;
  }
  *table = t;
  return &c;
}

// KeyIn returns the place of the live key object `handle` names inside `c`, or
// kKeysPerContext. A key handle carries its context's tag and slot, so a key of another context
// never matches.
inline uint32_t KeyIn(const Context& c, uint32_t handle) {
  const uint32_t place = (handle >> kKeyPlaceShift) & (kKeysPerContext - 1);
  return (handle & kKeyBit) != 0 && c.keys[place].handle == handle ? place : kKeysPerContext;
}

// ---- testing.cc

// FaultFires tells whether a planned fault fires for this call of `op`, and its code.
bool FaultFires(TestState& test, kry_testing::Op op, int32_t* code);

// ReportLength applies a planned output length after a successful call: bytes from `written` to
// the reported length are filled with 0xEE, never past the caller's `entry_length`.
void ReportLength(Plan& plan, uint8_t* output, uint32_t entry_length, uint32_t written,
                  uint32_t* outputLength);

// ServeInstrumented runs one operation, `body(arg)`, for a thread that may have a test plan:
// it applies the planned fault and logs the call. A destroy whose fault fires still releases its
// handle.
int32_t ServeInstrumented(kry_testing::Op op, int32_t (*body)(void*), void* arg);

// Serve runs one operation, `body()`, through ServeInstrumented while any thread has a test plan.
// `body` captures the operation's arguments by value: only the instrumented branch takes the
// address of a copy, so on the usual branch the arguments stay in registers.
template <typename Body>
int32_t Serve(kry_testing::Op op, Body body) {
  if (g_instrumented.load(std::memory_order_relaxed) == 0) [[likely]] {
    return body();
  }
  Body instrumented = body;
  return ServeInstrumented(
      op, [](void* b) { return (*static_cast<Body*>(b))(); }, &instrumented);
}

}  // namespace kry_internal

#endif  // VESKAR_PLATFORM_KRY_KRY_INTERNAL_H_
