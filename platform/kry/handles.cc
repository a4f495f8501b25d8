// The tables of the crypto-service stand-in (see kry_internal.h): one per tag, taken by a thread
// at its first context and handed back when it exits.
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "kry_internal.h"
#include "wipe.h"

namespace kry_internal {

std::atomic<Table*> g_tables[kMaxTags];
std::atomic<int> g_instrumented{0};

namespace {
void OnThreadExit(void* table);
}  // namespace

const pthread_key_t g_table_key = [] {
  pthread_key_t key{};
  if (pthread_key_create(&key, OnThreadExit) != 0) {
    std::abort();  // the process is out of keys before it has started: nothing can work
  }
  return key;
}();

namespace {

// Tags of the threads that hold a table. Taken once per thread, so a lock is fine here.
std::mutex g_tag_mutex;
uint64_t g_tags_in_use[kMaxTags / 64];
uint32_t g_next_tag = 0;

// HandBack wipes and releases everything the thread left in its table, drops its test state
// and frees the tag. Generations stay, so the next holder of the tag issues new handles.
void HandBack(Table* t) {
  for (uint32_t i = 0; i < t->fresh; ++i) {
    Context& c = t->slots[i];
    if (c.handle != 0) {
      Release(*t, c);
    }
  }
  if (t->instrumented) {
    t->instrumented = false;
    g_instrumented.fetch_sub(1);
  }
  delete t->test;
  t->test = nullptr;
  t->last_init = nullptr;
  std::lock_guard<std::mutex> lock(g_tag_mutex);
  std::atomic_ref<pthread_t>(t->owner).store(pthread_t{}, std::memory_order_relaxed);
  g_tags_in_use[t->tag / 64] &= ~(uint64_t{1} << (t->tag % 64));
}

void OnThreadExit(void* table) {
  HandBack(static_cast<Table*>(table));
}

// The thread that runs exit() gets no pthread key destructor; hand its table back here.
__attribute__((destructor)) void HandBackExitingThreadsTable() {
  Table* t = TableOfThisThread();
  if (t != nullptr) {
    pthread_setspecific(g_table_key, nullptr);
    HandBack(t);
  }
}

// TakeTag takes a free tag, round robin so that a tag handed back is the last to be taken again,
// and returns its table, made at the tag's first use; null when none is free or without memory.
Table* TakeTag() {
  std::lock_guard<std::mutex> lock(g_tag_mutex);
  for (uint32_t n = 0; n < kMaxTags; ++n) {
    const uint32_t tag = (g_next_tag + n) % kMaxTags;
    if ((g_tags_in_use[tag / 64] & (uint64_t{1} << (tag % 64))) != 0) {
      continue;
    }
    Table* t = g_tables[tag].load(std::memory_order_relaxed);
    if (t == nullptr) {
      // Zeroed pages: a slot costs memory only once it is issued.
      t = static_cast<Table*>(std::calloc(1, sizeof(Table)));
      if (t == nullptr) {
        return nullptr;
      }
      t->tag = tag;
      t->free_head = kNoSlot;
      g_tables[tag].store(t, std::memory_order_release);
    }
    g_tags_in_use[tag / 64] |= uint64_t{1} << (tag % 64);
    g_next_tag = (tag + 1) % kMaxTags;
    std::atomic_ref<pthread_t>(t->owner).store(pthread_self(), std::memory_order_relaxed);
    return t;
  }
  return nullptr;
}

}  // namespace

Table* TakeTableForThisThread() {
  Table* t = TakeTag();
  if (t != nullptr && pthread_setspecific(g_table_key, t) != 0) {
    HandBack(t);
    return nullptr;
  }
  return t;
}

}  // namespace kry_internal
