// The crypto-service stand-in: single-block DES (ECB) and MD4 behind the KRY_* operations.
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
// A thread's table, with every context and key object still in it, is freed when it exits.
//
// Crypto. DES and MD4 come from OpenSSL's low-level functions (DES_set_key_unchecked,
// DES_ecb_encrypt, MD4_Init/Update/Final). They need no provider and take no lock or shared
// reference count per call, unlike the EVP route, so concurrent threads scale. Key material
// and digest state are wiped when their context or key object is released.
#include <openssl/des.h>
#include <openssl/md4.h>
#include <pthread.h>
#include <string.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "crypto_service_api.h"
#include "kry_testing.h"

namespace {

using kry_testing::LoggedCall;
using kry_testing::Op;

constexpr uint32_t kTagShift = 22;
constexpr uint32_t kSlotShift = 12;
constexpr uint32_t kSlotMask = 0x3FF;
constexpr uint32_t kGenerationMask = 0xFFF;
constexpr uint32_t kMaxSlots = kSlotMask + 1;
constexpr uint32_t kMaxTags = 1024;
constexpr uint32_t kInitialSlots = 16;
constexpr uint16_t kNoSlot = 0xFFFF;

constexpr uint8_t kDesOid[KRY_OID_LENGTH] = KRY_OID_DES_ECB_INIT;
constexpr uint8_t kMd4Oid[KRY_OID_LENGTH] = KRY_OID_MD4_INIT;
constexpr uint32_t kDesBlock = 8;
constexpr uint32_t kMd4Length = 16;

enum class Kind : uint8_t { kFree, kContext, kKey };
enum class Operation : uint8_t { kNone, kEncrypt, kDigest };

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

struct Plan {
  uint32_t countdown = 0;  // 0: none; otherwise fires when it drops to 0
  int32_t value = 0;

  bool Fires() { return countdown != 0 && --countdown == 0; }
};

struct ThreadState {
  uint32_t tag = 0;
  Entry* entries = nullptr;
  uint32_t capacity = 0;
  uint16_t free_head = kNoSlot;
  uint16_t free_tail = kNoSlot;
  int live_contexts = 0;
  int live_keys = 0;
  Plan faults[kry_testing::kOpCount];
  Plan encrypt_length;
  Plan digest_length;
  bool logging = false;
  std::vector<LoggedCall> log;
};

// The library is linked by its host, so the static TLS model is available; it saves a
// __tls_get_addr call per operation.
#define KRY_TLS __attribute__((tls_model("initial-exec")))
thread_local ThreadState* tls_state KRY_TLS = nullptr;
thread_local bool tls_instrumented KRY_TLS = false;
thread_local const void* tls_last_init KRY_TLS = nullptr;

// Tags of the threads that hold a table. Taken once per thread, so a lock is fine here.
std::mutex g_tag_mutex;
uint64_t g_tags_in_use[kMaxTags / 64];
uint32_t g_next_tag = 0;
pthread_key_t g_exit_key;
pthread_once_t g_exit_key_once = PTHREAD_ONCE_INIT;

// A wipe the optimiser must keep. A key or a context's state (at most 256 bytes, of known size) is
// cleared inline by stores that the empty asm statement keeps (it tells the compiler the zeroed
// bytes are read, as glibc's explicit_bzero does for its own memset); CMakeLists.txt has GCC
// expand them as vector stores rather than `rep stos`. Anything else goes to explicit_bzero
// (OPENSSL_cleanse stores byte by byte on x86_64).
inline void Cleanse(void* p, size_t n) {
  if (__builtin_constant_p(n) && n <= 256) {
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
  } else {
    explicit_bzero(p, n);
  }
}

void CleanseEntry(Entry& e) {
  Cleanse(&e, sizeof(e));
}

void FreeState(ThreadState* ts) {
  if (ts == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < ts->capacity; ++i) {
    CleanseEntry(ts->entries[i]);
  }
  std::free(ts->entries);
  {
    std::lock_guard<std::mutex> lock(g_tag_mutex);
    g_tags_in_use[ts->tag / 64] &= ~(uint64_t{1} << (ts->tag % 64));
  }
  delete ts;
}

void OnThreadExit(void* state) {
  auto* ts = static_cast<ThreadState*>(state);
  if (tls_state == ts) {
    tls_state = nullptr;
    tls_instrumented = false;
  }
  FreeState(ts);
}

void CreateExitKey() {
  pthread_key_create(&g_exit_key, OnThreadExit);
}

// The thread that runs exit() gets no pthread key destructor; free its table here.
__attribute__((destructor)) void FreeExitingThreadState() {
  ThreadState* ts = tls_state;
  tls_state = nullptr;
  tls_instrumented = false;
  if (ts != nullptr) {
    pthread_setspecific(g_exit_key, nullptr);
    FreeState(ts);
  }
}

bool TakeTag(uint32_t* tag) {
  std::lock_guard<std::mutex> lock(g_tag_mutex);
  // Round robin, so that a tag freed by an exiting thread is the last to be issued again.
  for (uint32_t n = 0; n < kMaxTags; ++n) {
    uint32_t t = (g_next_tag + n) % kMaxTags;
    if ((g_tags_in_use[t / 64] & (uint64_t{1} << (t % 64))) == 0) {
      g_tags_in_use[t / 64] |= uint64_t{1} << (t % 64);
      g_next_tag = (t + 1) % kMaxTags;
      *tag = t;
      return true;
    }
  }
  return false;
}

ThreadState* CreateState() {
  pthread_once(&g_exit_key_once, CreateExitKey);
  auto* ts = new (std::nothrow) ThreadState;
  if (ts == nullptr) {
    return nullptr;
  }
  if (!TakeTag(&ts->tag)) {
    delete ts;
    return nullptr;
  }
  if (pthread_setspecific(g_exit_key, ts) != 0) {
    FreeState(ts);
    return nullptr;
  }
  tls_state = ts;
  return ts;
}

ThreadState* State() {
  ThreadState* ts = tls_state;
  return ts != nullptr ? ts : CreateState();
}

bool Grow(ThreadState* ts) {
  if (ts->capacity == kMaxSlots) {
    return false;
  }
  uint32_t capacity = ts->capacity == 0 ? kInitialSlots : ts->capacity * 2;
  auto* grown = static_cast<Entry*>(std::calloc(capacity, sizeof(Entry)));
  if (grown == nullptr) {
    return false;
  }
  if (ts->entries != nullptr) {
    std::memcpy(grown, ts->entries, ts->capacity * sizeof(Entry));
    for (uint32_t i = 0; i < ts->capacity; ++i) {
      CleanseEntry(ts->entries[i]);
    }
    std::free(ts->entries);
  }
  ts->entries = grown;
  for (uint32_t i = ts->capacity; i < capacity; ++i) {
    grown[i].next_free = kNoSlot;
    if (ts->free_tail == kNoSlot) {
      ts->free_head = static_cast<uint16_t>(i);
    } else {
      grown[ts->free_tail].next_free = static_cast<uint16_t>(i);
    }
    ts->free_tail = static_cast<uint16_t>(i);
  }
  ts->capacity = capacity;
  return true;
}

// Issue takes the oldest free slot for an object of `kind`. It may move the table, so entry
// pointers taken before it are stale afterwards.
inline bool Issue(ThreadState* ts, Kind kind, uint32_t* handle, Entry** entry) {
  if (ts->free_head == kNoSlot && !Grow(ts)) {
    return false;
  }
  uint16_t slot = ts->free_head;
  Entry& e = ts->entries[slot];
  ts->free_head = e.next_free;
  if (ts->free_head == kNoSlot) {
    ts->free_tail = kNoSlot;
  }
  // 1 to 4095 in turn (a slot never yet issued holds 0).
  uint16_t generation =
      e.generation >= kGenerationMask ? uint16_t{1} : static_cast<uint16_t>(e.generation + 1);
  // Release cleansed the secrets; the bookkeeping is set afresh here.
  e.generation = generation;
  e.kind = kind;
  e.operation = Operation::kNone;
  e.dirty = 0;
  e.next_free = kNoSlot;
  e.may_encrypt = 0;
  e.owner = 0;
  e.live_keys = 0;
  e.operation_key = 0;
  *handle = (ts->tag << kTagShift) | (uint32_t{slot} << kSlotShift) | generation;
  *entry = &e;
  return true;
}

inline void Release(ThreadState* ts, uint32_t handle) {
  uint16_t slot = static_cast<uint16_t>((handle >> kSlotShift) & kSlotMask);
  Entry& e = ts->entries[slot];
  if (e.kind == Kind::kKey) {
    Cleanse(e.key, sizeof(e.key));
  } else if (e.dirty != 0) {
    Cleanse(&e.state, sizeof(e.state));
  }
  e.kind = Kind::kFree;
  e.next_free = kNoSlot;
  if (ts->free_tail == kNoSlot) {
    ts->free_head = slot;
  } else {
    ts->entries[ts->free_tail].next_free = slot;
  }
  ts->free_tail = slot;
}

inline Entry* Lookup(uint32_t handle, Kind kind) {
  ThreadState* ts = tls_state;
  if (ts == nullptr || (handle >> kTagShift) != ts->tag) {
    return nullptr;
  }
  uint32_t slot = (handle >> kSlotShift) & kSlotMask;
  if (slot >= ts->capacity) {
    return nullptr;
  }
  Entry* e = &ts->entries[slot];
  if (e->kind != kind || e->generation != (handle & kGenerationMask)) {
    return nullptr;
  }
  return e;
}

bool ReadU32(const KRY_ATTRIBUTE& a, uint32_t* value) {
  if (a.value == nullptr || a.valueLength != sizeof(uint32_t)) {
    return false;
  }
  std::memcpy(value, a.value, sizeof(uint32_t));
  return true;
}

// Equal13 compares two 13-byte identifiers as two overlapping 8-byte words.
inline bool Equal13(const uint8_t* a, const uint8_t* b) {
  static_assert(KRY_OID_LENGTH == 13);
  uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a, 8);
  std::memcpy(&a1, a + 5, 8);
  std::memcpy(&b0, b, 8);
  std::memcpy(&b1, b + 5, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

bool IsOid(const uint8_t* oid, uint32_t length, const uint8_t (&expected)[KRY_OID_LENGTH]) {
  return oid != nullptr && length == KRY_OID_LENGTH && Equal13(oid, expected);
}

bool IsDesAlgorithm(const KRY_ALGORITHM& a) {
  if (!IsOid(a.oid, a.oidLength, kDesOid) || a.parameters == nullptr ||
      a.parametersLength != KRY_DES_PARAMETERS_LENGTH) {
    return false;
  }
  static_assert(KRY_DES_PARAMETERS_LENGTH == 8);
  uint64_t iv;
  std::memcpy(&iv, a.parameters, sizeof iv);
  return iv == 0;
}

bool IsMd4Algorithm(const KRY_ALGORITHM& a) {
  return IsOid(a.oid, a.oidLength, kMd4Oid) && a.parameters == nullptr && a.parametersLength == 0;
}

// ---- The operations.

int32_t DoCreateContext(uint32_t flags, KRY_HANDLE* context) {
  if (context == nullptr || flags != 0) {
    return KRY_ERR_BAD_ARGUMENT;
  }
  ThreadState* ts = State();
  Entry* e = nullptr;
  if (ts == nullptr || !Issue(ts, Kind::kContext, context, &e)) {
    return KRY_ERR_NO_MEMORY;
  }
  ++ts->live_contexts;
  return 0;
}

int32_t DoDestroyContext(KRY_HANDLE context) {
  Entry* e = Lookup(context, Kind::kContext);
  if (e == nullptr) {
    return KRY_ERR_BAD_HANDLE;
  }
  ThreadState* ts = tls_state;
  if (e->live_keys != 0) {
    for (uint32_t i = 0; i < ts->capacity; ++i) {
      Entry& k = ts->entries[i];
      if (k.kind == Kind::kKey && k.owner == context) {
        Release(ts, (ts->tag << kTagShift) | (i << kSlotShift) | k.generation);
        --ts->live_keys;
      }
    }
  }
  Release(ts, context);
  --ts->live_contexts;
  return 0;
}

// CheckAttribute validates one attribute of a DES key template; `key` and `may_encrypt` take the
// key value and the encrypt permission.
__attribute__((always_inline)) inline bool CheckAttribute(const KRY_ATTRIBUTE& a,
                                                          const uint8_t** key,
                                                          uint32_t* may_encrypt) {
  uint32_t v = 0;
  switch (a.type) {
    case KRY_ATTR_ALGORITHM:
      return IsOid(static_cast<const uint8_t*>(a.value), a.valueLength, kDesOid);
    case KRY_ATTR_KEY_BITS:
      return ReadU32(a, &v) && v == 56;
    case KRY_ATTR_KEY_VALUE:
      *key = static_cast<const uint8_t*>(a.value);
      return a.value != nullptr && a.valueLength == 8;
    case KRY_ATTR_CLASS:
      return ReadU32(a, &v) && v == KRY_CLASS_SECRET_KEY;
    case KRY_ATTR_SENSITIVE:
      return ReadU32(a, &v) && v <= 1;
    case KRY_ATTR_ENCRYPT:
      if (!ReadU32(a, &v) || v > 1) {
        return false;
      }
      *may_encrypt = v;
      return true;
    default:
      return false;
  }
}

// OddParity tells whether each of the 8 bytes at `key` has an odd number of 1 bits.
inline bool OddParity(const uint8_t* key) {
  uint64_t x;
  std::memcpy(&x, key, sizeof x);
  x ^= x >> 4;
  x ^= x >> 2;
  x ^= x >> 1;
  constexpr uint64_t kLowBits = 0x0101010101010101ull;
  return (x & kLowBits) == kLowBits;
}

int32_t DoInjectKey(KRY_HANDLE context, const KRY_ATTRIBUTE* keyTemplate, uint32_t count,
                    KRY_HANDLE* keyObject) {
  Entry* c = Lookup(context, Kind::kContext);
  if (c == nullptr) {
    return KRY_ERR_BAD_HANDLE;
  }
  if (keyTemplate == nullptr || keyObject == nullptr) {
    return KRY_ERR_BAD_ARGUMENT;
  }
  // Exactly the six attributes of a secret single-DES key, each once.
  if (count != 6) {
    return KRY_ERR_BAD_TEMPLATE;
  }
  const uint8_t* key = nullptr;
  uint32_t may_encrypt = 0;
  const KRY_ATTRIBUTE* t = keyTemplate;
  // The usual order, checked straight through; any other order goes through the loop below,
  // which applies the same checks.
  const bool usual = t[0].type == KRY_ATTR_ALGORITHM && t[1].type == KRY_ATTR_KEY_BITS &&
                     t[2].type == KRY_ATTR_KEY_VALUE && t[3].type == KRY_ATTR_CLASS &&
                     t[4].type == KRY_ATTR_SENSITIVE && t[5].type == KRY_ATTR_ENCRYPT;
  if (usual) {
    if (!(CheckAttribute(t[0], &key, &may_encrypt) && CheckAttribute(t[1], &key, &may_encrypt) &&
          CheckAttribute(t[2], &key, &may_encrypt) && CheckAttribute(t[3], &key, &may_encrypt) &&
          CheckAttribute(t[4], &key, &may_encrypt) && CheckAttribute(t[5], &key, &may_encrypt))) {
      return KRY_ERR_BAD_TEMPLATE;
    }
  }
  uint32_t seen = 0;
  for (uint32_t i = 0; !usual && i < count; ++i) {
    const KRY_ATTRIBUTE& a = keyTemplate[i];
    if (a.type < KRY_ATTR_ALGORITHM || a.type > KRY_ATTR_ENCRYPT) {
      return KRY_ERR_BAD_TEMPLATE;
    }
    uint32_t bit = 1u << (a.type - KRY_ATTR_ALGORITHM);
    if ((seen & bit) != 0) {
      return KRY_ERR_BAD_TEMPLATE;
    }
    seen |= bit;
    if (!CheckAttribute(a, &key, &may_encrypt)) {
      return KRY_ERR_BAD_TEMPLATE;
    }
  }
  // A DES key carries odd parity in bit 0 of each byte.
  if (!OddParity(key)) {
    return KRY_ERR_BAD_TEMPLATE;
  }
  ThreadState* ts = tls_state;
  Entry* k = nullptr;
  const uint32_t context_slot = (context >> kSlotShift) & kSlotMask;
  if (!Issue(ts, Kind::kKey, keyObject, &k)) {
    return KRY_ERR_NO_MEMORY;
  }
  c = &ts->entries[context_slot];  // the table may have moved
  std::memcpy(k->key, key, 8);
  k->may_encrypt = static_cast<uint8_t>(may_encrypt);
  k->owner = context;
  c->live_keys++;
  ++ts->live_keys;
  return 0;
}

int32_t DoDestroyObject(KRY_HANDLE context, KRY_HANDLE keyObject) {
  Entry* c = Lookup(context, Kind::kContext);
  Entry* k = Lookup(keyObject, Kind::kKey);
  if (c == nullptr || k == nullptr || k->owner != context) {
    return KRY_ERR_BAD_HANDLE;
  }
  if (c->operation == Operation::kEncrypt && c->operation_key == keyObject) {
    Cleanse(&c->state, sizeof(c->state));
    c->dirty = 0;
    c->operation = Operation::kNone;
  }
  ThreadState* ts = tls_state;
  Release(ts, keyObject);
  --c->live_keys;
  --ts->live_keys;
  return 0;
}

int32_t DoDataEncryptInit(KRY_HANDLE context, const KRY_ALGORITHM* algorithm,
                          KRY_HANDLE keyObject) {
  Entry* c = Lookup(context, Kind::kContext);
  Entry* k = Lookup(keyObject, Kind::kKey);
  if (c == nullptr || k == nullptr || k->owner != context) {
    return KRY_ERR_BAD_HANDLE;
  }
  if (algorithm == nullptr) {
    return KRY_ERR_BAD_ARGUMENT;
  }
  if (!IsDesAlgorithm(*algorithm)) {
    return KRY_ERR_BAD_ALGORITHM;
  }
  if (k->may_encrypt == 0) {
    return KRY_ERR_KEY_USAGE;
  }
  DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(k->key), &c->state.schedule);
  c->dirty = 1;
  c->operation = Operation::kEncrypt;
  c->operation_key = keyObject;
  return 0;
}

int32_t DoEncrypt(KRY_HANDLE context, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                  uint32_t* outputLength) {
  Entry* c = Lookup(context, Kind::kContext);
  if (c == nullptr) {
    return KRY_ERR_BAD_HANDLE;
  }
  if (c->operation != Operation::kEncrypt) {
    return KRY_ERR_NOT_INITIALIZED;
  }
  if (input == nullptr || output == nullptr || outputLength == nullptr ||
      inputLength != kDesBlock) {
    return KRY_ERR_BAD_ARGUMENT;
  }
  if (*outputLength < kDesBlock) {
    *outputLength = kDesBlock;
    return KRY_ERR_BUFFER_TOO_SMALL;
  }
  DES_cblock in;
  DES_cblock out;
  std::memcpy(in, input, kDesBlock);  // input and output may be the same block
  DES_ecb_encrypt(&in, &out, &c->state.schedule, DES_ENCRYPT);
  std::memcpy(output, out, kDesBlock);
  *outputLength = kDesBlock;
  // One block per initialisation; the schedule is cleansed with the context.
  c->operation = Operation::kNone;
  return 0;
}

int32_t DoDigestInit(KRY_HANDLE context, const KRY_ALGORITHM* algorithm) {
  Entry* c = Lookup(context, Kind::kContext);
  if (c == nullptr) {
    return KRY_ERR_BAD_HANDLE;
  }
  if (algorithm == nullptr) {
    return KRY_ERR_BAD_ARGUMENT;
  }
  if (!IsMd4Algorithm(*algorithm)) {
    return KRY_ERR_BAD_ALGORITHM;
  }
  MD4_Init(&c->state.md4);
  c->dirty = 1;
  c->operation = Operation::kDigest;
  return 0;
}

int32_t DoDigest(KRY_HANDLE context, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                 uint32_t* outputLength) {
  Entry* c = Lookup(context, Kind::kContext);
  if (c == nullptr) {
    return KRY_ERR_BAD_HANDLE;
  }
  if (c->operation != Operation::kDigest) {
    return KRY_ERR_NOT_INITIALIZED;
  }
  if ((input == nullptr && inputLength != 0) || output == nullptr || outputLength == nullptr) {
    return KRY_ERR_BAD_ARGUMENT;
  }
  if (*outputLength < kMd4Length) {
    *outputLength = kMd4Length;
    return KRY_ERR_BUFFER_TOO_SMALL;
  }
  if (inputLength != 0) {
    MD4_Update(&c->state.md4, input, inputLength);
  }
  MD4_Final(output, &c->state.md4);
  *outputLength = kMd4Length;
  c->operation = Operation::kNone;
  return 0;
}

int32_t DoInit(const void* moduleId) {
  if (moduleId == nullptr) {
    return KRY_ERR_BAD_ARGUMENT;
  }
  tls_last_init = moduleId;
  return 0;
}

// ---- Test instrumentation: runs only while tls_instrumented is set.

bool IsDestroy(Op op) {
  return op == Op::kDestroyContext || op == Op::kDestroyObject;
}

// Kept out of line and cold, so that the uninstrumented operations stay lean.
template <typename Body>
__attribute__((noinline, cold)) int32_t Instrumented(Op op, Body body) {
  ThreadState* ts = tls_state;  // set: only the test controls turn instrumentation on
  Plan& fault = ts->faults[static_cast<int>(op)];
  int32_t rc;
  if (fault.Fires()) {
    rc = fault.value;
    if (IsDestroy(op)) {
      (void)body();  // a destroy reports the code but still releases
    }
  } else {
    rc = body();
  }
  if (tls_state != nullptr && tls_state->logging) {
    tls_state->log.push_back(LoggedCall{op, rc});
  }
  return rc;
}

// ReportLength applies a planned output length after a successful call.
void ReportLength(Plan& plan, uint8_t* output, uint32_t entry_length, uint32_t written,
                  uint32_t* outputLength) {
  if (!plan.Fires()) {
    return;
  }
  uint32_t reported = static_cast<uint32_t>(plan.value);
  for (uint32_t i = written; i < reported && i < entry_length; ++i) {
    output[i] = 0xEE;
  }
  *outputLength = reported;
}

ThreadState* ControlState() {
  ThreadState* ts = State();
  if (ts == nullptr) {
    std::abort();  // a test control without memory has nothing sensible to do
  }
  return ts;
}

}  // namespace

// ---- The exported operations.

#define KRY_HOT(op, call)                              \
  do {                                                 \
    if (__builtin_expect(tls_instrumented, 0)) {       \
      return Instrumented(op, [&]() { return call; }); \
    }                                                  \
    return call;                                       \
  } while (0)

extern "C" int32_t KRY_Init(const void* moduleId) {
  KRY_HOT(Op::kInit, DoInit(moduleId));
}

extern "C" int32_t KRY_CreateContext(uint32_t flags, KRY_HANDLE* context) {
  KRY_HOT(Op::kCreateContext, DoCreateContext(flags, context));
}

extern "C" int32_t KRY_DestroyContext(KRY_HANDLE context) {
  KRY_HOT(Op::kDestroyContext, DoDestroyContext(context));
}

extern "C" int32_t KRY_InjectKey(KRY_HANDLE context, const KRY_ATTRIBUTE* keyTemplate,
                                 uint32_t count, KRY_HANDLE* keyObject) {
  KRY_HOT(Op::kInjectKey, DoInjectKey(context, keyTemplate, count, keyObject));
}

extern "C" int32_t KRY_DestroyObject(KRY_HANDLE context, KRY_HANDLE keyObject) {
  KRY_HOT(Op::kDestroyObject, DoDestroyObject(context, keyObject));
}

extern "C" int32_t KRY_DataEncryptInit(KRY_HANDLE context, const KRY_ALGORITHM* algorithm,
                                       KRY_HANDLE keyObject) {
  KRY_HOT(Op::kDataEncryptInit, DoDataEncryptInit(context, algorithm, keyObject));
}

extern "C" int32_t KRY_Encrypt(KRY_HANDLE context, const uint8_t* input, uint32_t inputLength,
                               uint8_t* output, uint32_t* outputLength) {
  if (__builtin_expect(tls_instrumented, 0)) {
    uint32_t entry_length = outputLength != nullptr ? *outputLength : 0;
    return Instrumented(Op::kEncrypt, [&]() {
      int32_t rc = DoEncrypt(context, input, inputLength, output, outputLength);
      if (rc == 0) {
        ReportLength(tls_state->encrypt_length, output, entry_length, kDesBlock, outputLength);
      }
      return rc;
    });
  }
  return DoEncrypt(context, input, inputLength, output, outputLength);
}

extern "C" int32_t KRY_DigestInit(KRY_HANDLE context, const KRY_ALGORITHM* algorithm) {
  KRY_HOT(Op::kDigestInit, DoDigestInit(context, algorithm));
}

extern "C" int32_t KRY_Digest(KRY_HANDLE context, const uint8_t* input, uint32_t inputLength,
                              uint8_t* output, uint32_t* outputLength) {
  if (__builtin_expect(tls_instrumented, 0)) {
    uint32_t entry_length = outputLength != nullptr ? *outputLength : 0;
    return Instrumented(Op::kDigest, [&]() {
      int32_t rc = DoDigest(context, input, inputLength, output, outputLength);
      if (rc == 0) {
        ReportLength(tls_state->digest_length, output, entry_length, kMd4Length, outputLength);
      }
      return rc;
    });
  }
  return DoDigest(context, input, inputLength, output, outputLength);
}

// ---- Test controls.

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
  ControlState()->faults[static_cast<int>(op)] = Plan{nth, code};
  tls_instrumented = true;
}

void ReportEncryptLength(uint32_t length, uint32_t nth) {
  ControlState()->encrypt_length = Plan{nth, static_cast<int32_t>(length)};
  tls_instrumented = true;
}

void ReportDigestLength(uint32_t length, uint32_t nth) {
  ControlState()->digest_length = Plan{nth, static_cast<int32_t>(length)};
  tls_instrumented = true;
}

void StartLog() {
  ThreadState* ts = ControlState();
  ts->log.clear();
  ts->logging = true;
  tls_instrumented = true;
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
  ThreadState* ts = tls_state;
  if (ts != nullptr) {
    for (Plan& p : ts->faults) {
      p = Plan{};
    }
    ts->encrypt_length = Plan{};
    ts->digest_length = Plan{};
    ts->logging = false;
    ts->log.clear();
    ts->log.shrink_to_fit();
  }
  tls_instrumented = false;
}

int LiveContexts() {
  return tls_state != nullptr ? tls_state->live_contexts : 0;
}

int LiveKeyObjects() {
  return tls_state != nullptr ? tls_state->live_keys : 0;
}

const void* LastInitModuleId() {
  return tls_last_init;
}

}  // namespace kry_testing
