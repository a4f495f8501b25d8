// Kept apart from the tests so that no call site sees both this operator new and its callers.
#include "failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace failing_new {
namespace {
std::atomic<long> fail_at{0};
std::atomic<long> allocations{0};
}  // namespace

thread_local bool exempt_this_thread = false;

void Arm(long n) {
  fail_at = 0;
  allocations = 0;
  fail_at = n;
}

}  // namespace failing_new

void* operator new(std::size_t size) {
  const long at = failing_new::fail_at.load();
  if (at != 0 && !failing_new::exempt_this_thread &&
      failing_new::allocations.fetch_add(1) + 1 == at) {
    throw std::bad_alloc();
  }
  void* p = std::malloc(size == 0 ? 1 : size);  // NOLINT(cppcoreguidelines-no-malloc)
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}

void operator delete(void* p) noexcept {
  std::free(p);  // NOLINT(cppcoreguidelines-no-malloc)
}

void operator delete(void* p, std::size_t /*size*/) noexcept {
  std::free(p);  // NOLINT(cppcoreguidelines-no-malloc)
}
