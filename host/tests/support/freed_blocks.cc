/*
 * Replaces the global operator new and delete so that a block can be searched just before it
 * returns to the C heap. FreedBlocksHolding fills the shared needle list, arms the search, runs
 * the callback and disarms it. Both deletes go through Check, which adds matching blocks to the
 * shared count.
 */
#include "support/freed_blocks.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

constexpr size_t kMaxNeedles = 4;
std::array<std::span<const uint8_t>, kMaxNeedles> g_needles{};
size_t g_needle_count = 0;
std::atomic<bool> g_armed{false};
std::atomic<int> g_found{0};

void Check(void* p) noexcept {
  if (p == nullptr || !g_armed.load(std::memory_order_relaxed)) {
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(p);
  const size_t size = malloc_usable_size(p);
  for (size_t i = 0; i < g_needle_count; ++i) {
    const std::span<const uint8_t> needle = g_needles[i];
    if (std::search(bytes, bytes + size, needle.begin(), needle.end()) != bytes + size) {
      g_found.fetch_add(1, std::memory_order_relaxed);
      // Leaving at the first match counts a block once, even if it holds several needles.
      return;
    }
  }
}

}  // namespace

// Every heap block of the program goes through these, so that each one freed can be searched.
void* operator new(size_t size) {
  // malloc(0) may return null, which would be mistaken for exhausted memory.
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  Check(p);
  std::free(p);
}
void operator delete(void* p, size_t /*size*/) noexcept {
  Check(p);
  std::free(p);
}

namespace host::testing {

int FreedBlocksHolding(std::initializer_list<std::span<const uint8_t>> needles,
                       const std::function<void()>& run) {
  g_needle_count = 0;
  for (const std::span<const uint8_t> needle : needles) {
    // std::search finds an empty needle at once, so it would count every freed block.
    if (g_needle_count < kMaxNeedles && !needle.empty()) {
      g_needles[g_needle_count++] = needle;
    }
  }
  g_found = 0;
  g_armed = true;
  run();
  g_armed = false;
  return g_found.load();
}

}  // namespace host::testing
