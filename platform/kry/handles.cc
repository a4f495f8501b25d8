// The per-thread handle tables of the crypto-service stand-in (see kry_internal.h).
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "kry_internal.h"
#include "wipe.h"

namespace kry_internal {
namespace {

constexpr uint32_t kMaxSlots = kSlotMask + 1;
constexpr uint32_t kMaxTags = 1024;
constexpr uint32_t kInitialSlots = 16;

// Tags of the threads that hold a table. Taken once per thread, so a lock is fine here.
std::mutex g_tag_mutex;
uint64_t g_tags_in_use[kMaxTags / 64];
uint32_t g_next_tag = 0;
pthread_key_t g_exit_key;
pthread_once_t g_exit_key_once = PTHREAD_ONCE_INIT;

void FreeState(ThreadState* ts) {
  if (ts == nullptr) {
    return;
  }
  SecureWipe(ts->entries, ts->capacity * sizeof(Entry));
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

}  // namespace

bool Grow(ThreadState& ts) {
  if (ts.capacity == kMaxSlots) {
    return false;
  }
  const uint32_t capacity = ts.capacity == 0 ? kInitialSlots : ts.capacity * 2;
  auto* grown = static_cast<Entry*>(std::calloc(capacity, sizeof(Entry)));
  if (grown == nullptr) {
    return false;
  }
  if (ts.entries != nullptr) {
    std::memcpy(grown, ts.entries, ts.capacity * sizeof(Entry));
    SecureWipe(ts.entries, ts.capacity * sizeof(Entry));
    std::free(ts.entries);
  }
  ts.entries = grown;
  for (uint32_t i = ts.capacity; i < capacity; ++i) {
    grown[i].next_free = kNoSlot;
    if (ts.free_tail == kNoSlot) {
      ts.free_head = static_cast<uint16_t>(i);
    } else {
      grown[ts.free_tail].next_free = static_cast<uint16_t>(i);
    }
    ts.free_tail = static_cast<uint16_t>(i);
  }
  ts.capacity = capacity;
  return true;
}

ThreadState* StateOrCreate() {
  if (tls_state != nullptr) {
    return tls_state;
  }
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

}  // namespace kry_internal
