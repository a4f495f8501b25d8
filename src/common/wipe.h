// The one wipe of the tree: the method, the crypto-service stand-in and the framework stand-in
// clear secrets with it.
#ifndef VESKAR_SRC_COMMON_WIPE_H_
#define VESKAR_SRC_COMMON_WIPE_H_

#include <cstddef>

// SecureWipe sets `size` bytes at `data` to zero, and the stores are never optimised away. It is
// libc's memset followed by a compiler barrier, in a function of its own (wipe.cc), the way
// BoringSSL's OPENSSL_cleanse does it. A null `data` is allowed with a zero `size`.
void SecureWipe(void* data, size_t size);

#endif  // VESKAR_SRC_COMMON_WIPE_H_
