// MD5 and HMAC-MD5 (RFC 2104), the method's only use of OpenSSL. md5.cc is the one file that
// calls OpenSSL: a later OpenSSL is served by changing it alone.
#ifndef VESKAR_SRC_NTLM_MD5_H_
#define VESKAR_SRC_NTLM_MD5_H_

#include <cstddef>
#include <cstdint>
#include <span>

// Md5Of2 writes to `out` the MD5 of `a` followed by `b`.
void Md5Of2(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<uint8_t, 16> out);

// HmacMd5 computes HMAC-MD5 over data fed in parts. Its state, which derives from the key, is
// wiped when it leaves its scope.
class HmacMd5 {
 public:
  explicit HmacMd5(std::span<const uint8_t> key);
  HmacMd5(const HmacMd5&) = delete;
  HmacMd5& operator=(const HmacMd5&) = delete;
  ~HmacMd5();

  void Update(std::span<const uint8_t> data);
  void Final(std::span<uint8_t, 16> out);

 private:
  // Two MD5 states (inner and outer), kept opaque so that no OpenSSL header leaks out.
  static constexpr size_t kStateSize = 96;
  alignas(8) unsigned char inner_[kStateSize];
  alignas(8) unsigned char outer_[kStateSize];
};

#endif  // VESKAR_SRC_NTLM_MD5_H_
