// memset_count counts a process's memset calls by size, to keep login_bench's table of the clears
// of one login true after a change to the method. Preloaded over a profile run of N logins:
//
//   cd build/bench && MEMSET_COUNT=1000 LD_PRELOAD=bench/libmemset_count.so
//   bench/login_bench --profile=method:ntlmv1_pre:1000
//
// (one command line) prints at exit, to stderr, every size set at least N times and how often per
// login
// ("3040:1.00 1026:4.00 ..."). Calls inside libc itself are not seen; the method, the stand-ins and
// OpenSSL call memset through their PLT, so theirs are.
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t kSizes = 4096;

struct Counts {
  unsigned long per_size[kSizes] = {};
  unsigned long logins = 0;  // 0: not counting
};

Counts& TheCounts() {
  static Counts counts;
  return counts;
}

__attribute__((constructor)) void Start() {
  const char* n = std::getenv("MEMSET_COUNT");
  TheCounts().logins = n != nullptr ? std::strtoul(n, nullptr, 10) : 0;
}

__attribute__((destructor)) void Report() {
  const Counts& c = TheCounts();
  if (c.logins == 0) {
    return;
  }
  for (size_t size = kSizes; size-- > 0;) {
    if (c.per_size[size] >= c.logins) {
      (void)std::fprintf(stderr, "%zu:%.2f ", size,
                         static_cast<double>(c.per_size[size]) / static_cast<double>(c.logins));
    }
  }
  (void)std::fputc('\n', stderr);
}

}  // namespace

// Byte by byte through a volatile pointer, so that the compiler cannot turn the loop back into a
// call of memset.
extern "C" void* memset(void* s, int c, size_t n) noexcept {
  Counts& counts = TheCounts();
  if (counts.logins != 0 && n < kSizes) {
    ++counts.per_size[n];
  }
  volatile unsigned char* p = static_cast<unsigned char*>(s);
  for (size_t i = 0; i < n; ++i) {
    p[i] = static_cast<unsigned char>(c);
  }
  return s;
}
