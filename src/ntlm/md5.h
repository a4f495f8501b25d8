// MD5 and HMAC-MD5 (RFC 2104), the method's only use of OpenSSL. md5.cc is the one file that
// calls OpenSSL: a later OpenSSL is served by changing it alone.
#ifndef VESKAR_SRC_NTLM_MD5_H_
#define VESKAR_SRC_NTLM_MD5_H_

#include <cstdint>
#include <span>

// Md5Of2 writes to `out` the MD5 of `a` followed by `b`.
void Md5Of2(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<uint8_t, 16> out);

// HmacMd5 writes to `out` the HMAC-MD5, keyed with `key`, of `a` followed by `b` (either may be
// empty). Its state lives on its own stack and is wiped before it returns.
void HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> a, std::span<const uint8_t> b,
             std::span<uint8_t, 16> out);

#endif  // VESKAR_SRC_NTLM_MD5_H_
