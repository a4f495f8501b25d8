// The one wipe of the tree: the method, the platform stand-ins and the host programs
// clear secrets with it.
#ifndef VESKAR_BASE_WIPE_H_
#define VESKAR_BASE_WIPE_H_

#include <cstddef>

// SecureWipe sets `size` bytes at `data` to zero, and the stores are never optimised away. It is
// libc's memset followed by a compiler barrier, in a function of its own (wipe.cc), the way
// BoringSSL's OPENSSL_cleanse does it. A null `data` is allowed with a zero `size`.
void SecureWipe(void* data, size_t size);

#endif  // VESKAR_BASE_WIPE_H_
