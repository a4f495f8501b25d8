/*
 * Wraps Linux and OpenSSL calls so that each reports success as a bool. DisableCoreDumps and
 * WarmUpCrypto act on the process as a whole and explain a failure in *error. The other two work
 * on the caller's memory and only return false.
 */
#include "base/process.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "wipe.h"

namespace host {

bool DisableCoreDumps(std::string* error) {
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) {
    *error = std::string("cannot set the core size limit to 0: ") + std::strerror(errno);
    return false;
  }
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    *error = std::string("cannot mark the process not dumpable: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool ExcludeFromCoreDumps(void* data, size_t size) {
  // Without this exit, the rounding below would still mark a whole page for an empty block at an
  // unaligned address.
  if (size == 0) {
    return true;
  }
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) {
    return false;
  }
  const auto page = static_cast<uintptr_t>(page_size);
  // Widens the range to page borders: with 4096-byte pages, data at 0x1010 and size 0x1000 give
  // begin 0x1000 and end 0x3000, two pages.
  const auto begin = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size + page - 1) & ~(page - 1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): madvise takes the page address
  return madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTDUMP) == 0;
}

bool RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked or stop on a signal (EINTR), so the loop goes
    // on from done until out is full.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      SecureWipe(out.data(), out.size());
      return false;
    }
  }
  return true;
}

bool WarmUpCrypto(std::string* error) {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    *error = "the random generator does not start (RAND_bytes failed)";
    return false;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_size = 0;
  // The same bytes serve as key and message because the result is thrown away; only a completed
  // call and MD5's 16-byte length count.
  const bool hmac_ok = HMAC(EVP_md5(), bytes.data(), static_cast<int>(bytes.size()), bytes.data(),
                            bytes.size(), mac.data(), &mac_size) != nullptr &&
                       mac_size == 16;
  SecureWipe(bytes.data(), bytes.size());
  SecureWipe(mac.data(), mac.size());
  if (!hmac_ok) {
    *error = "HMAC-MD5 is not available";
    return false;
  }
  return true;
}

}  // namespace host
