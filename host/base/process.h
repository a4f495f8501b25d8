// Process hardening for the host programs that hold a directory's passwords (serve, the helper):
// no core dump and no ptrace attach by other processes of the same user, and memory that holds
// secrets kept out of any dump that is still written.
#ifndef VESKAR_HOST_PROCESS_H_
#define VESKAR_HOST_PROCESS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace host {

// DisableCoreDumps sets the core size limit to 0 and marks the process not dumpable
// (PR_SET_DUMPABLE 0: no core, /proc/PID/mem and ptrace for root only). It returns false and sets
// `error` when either call fails; the process should then not go on to load passwords.
bool DisableCoreDumps(std::string* error);

// ExcludeFromCoreDumps marks the pages that hold [data, data + size) MADV_DONTDUMP, for blocks
// of secrets that live as long as the process. Whole pages are marked, so the block should own
// its pages (an allocation of its own, page-aligned). Returns false when madvise refuses.
bool ExcludeFromCoreDumps(void* data, size_t size);

// RandomBytes fills `out` from the kernel's random generator (getrandom), one system call and no
// lock shared between threads; false when the kernel does not answer (the bytes are then wiped).
// Challenges and throwaway passwords are drawn with it, once or twice per login.
bool RandomBytes(std::span<uint8_t> out);

// WarmUpCrypto runs once what OpenSSL sets up on first use and keeps: the random generator
// (instantiated on the first RAND_bytes) and the HMAC-MD5 implementation (fetched on the first
// HMAC). Without it, an allocation that fails during that first use can leave the random
// generator failing for good, or every MIC check failing, while the server runs on. A server calls
// it before it listens, and does not start when it fails.
bool WarmUpCrypto(std::string* error);

}  // namespace host

#endif  // VESKAR_HOST_PROCESS_H_
