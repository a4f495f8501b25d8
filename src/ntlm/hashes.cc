// The NT and LM password hashes, and the MD4 of a hash.
#include <cstring>

#include "common/secret.h"
#include "crypto_service_api.h"
#include "dsutil_api.h"
#include "ntlm/kry_guard.h"
#include "ntlm/ntlm.h"
#include "password/password.h"
#include "result_codes.h"
#include "text/text.h"

namespace {

constexpr uint8_t kMd4Oid[KRY_OID_LENGTH] = KRY_OID_MD4_INIT;
constexpr KRY_ALGORITHM kMd4 = {kMd4Oid, KRY_OID_LENGTH, nullptr, 0};

// The plaintext of both LM encryptions.
constexpr uint8_t kLmConstant[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
constexpr size_t kLmKeySize = 14;

// Md4 writes the MD4 of `length` bytes at `data` straight into the 16 bytes at `out`, each
// digest in a crypto-service context of its own. It returns 0, the service's code, or -1416 when
// the service reports a length other than 16.
int32_t Md4(const uint8_t* data, uint32_t length, uint8_t* out) {
  KryContext context;
  if (int32_t rc = context.Create(); rc != 0) {
    return rc;
  }
  if (int32_t rc = KRY_DigestInit(context.get(), &kMd4); rc != 0) {
    return rc;
  }
  uint32_t out_length = kHashSize;
  if (int32_t rc = KRY_Digest(context.get(), data, length, out, &out_length); rc != 0) {
    return rc;
  }
  if (out_length != kHashSize) {
    return kErrDigestLength;
  }
  return 0;
}

// Fetch runs GetPassword into `buffer` and tells whether 223 came back. It returns 0 (also for
// 223, then *noted is set) or GetPassword's failure code.
int32_t Fetch(SessionHandle handle, uint8_t* buffer, bool* noted) {
  int32_t rc = GetPassword(handle, buffer, static_cast<uint32_t>(kPasswordBufferSize));
  if (rc == kPasswordPassThrough) {
    *noted = true;
    return 0;
  }
  return rc;
}

}  // namespace

int32_t GetMD4Hash(SessionHandle handle, std::span<uint8_t, kPwHashSize> pwHash,
                   std::span<uint8_t, kPasswordBufferSize> passwordBuf) {
  if (handle == nullptr || pwHash.data() == nullptr || passwordBuf.data() == nullptr) {
    return kErrMissingArgument;
  }
  std::memset(pwHash.data(), 0, pwHash.size());
  // One unit per password byte at most, and the zero unit.
  SecretBuffer<(kPasswordBufferSize + 1) * 2> unicode;
  bool noted = false;
  if (int32_t rc = Fetch(handle, passwordBuf.data(), &noted); rc != 0) {
    return rc;
  }
  // The password ends at its first zero byte or fills the buffer; the converter needs the zero.
  if (std::memchr(passwordBuf.data(), 0, passwordBuf.size()) != nullptr) {
    ConvertUTF8ToUnicodeString(passwordBuf.data(), unicode.data());
  } else {
    SecretBuffer<kPasswordBufferSize + 1> ended;
    std::memcpy(ended.data(), passwordBuf.data(), passwordBuf.size());
    ConvertUTF8ToUnicodeString(ended.data(), unicode.data());
  }
  // The units before the zero unit; the zero unit is not hashed.
  uint32_t length = DSunilen(unicode.data()) * 2;
  if (int32_t rc = Md4(unicode.data(), length, pwHash.data()); rc != 0) {
    return rc;
  }
  std::memset(pwHash.data() + kHashSize, 0, kPwHashSize - kHashSize);
  return noted ? kPasswordPassThrough : kOk;
}

int32_t GetLMHash(SessionHandle handle, std::span<uint8_t, kPwHashSize> pwHash) {
  if (handle == nullptr || pwHash.data() == nullptr) {
    return kErrMissingArgument;
  }
  std::memset(pwHash.data(), 0, pwHash.size());
  SecretBuffer<kLmKeySize> key_material;
  SecretBuffer<8> block;
  // The extra byte keeps a zero after a password that fills all 512 bytes.
  SecretBuffer<kPasswordBufferSize + 1> password;
  bool noted = false;
  if (int32_t rc = Fetch(handle, password.data(), &noted); rc != 0) {
    return rc;
  }
  // Byte-wise toupper in the process's locale: in "C" only a-z change, and the bytes of a
  // multi-byte UTF-8 character pass unchanged.
  (void)UpcaseUTFString(password.data());
  // At most 14 bytes, cut even inside a character; a shorter password leaves zeros.
  std::memcpy(key_material.data(), password.data(), kLmKeySize);
  if (int32_t rc = CIFSStyleEncrypt(kLmConstant, block.data(), key_material.data()); rc != 0) {
    return rc;
  }
  std::memcpy(pwHash.data(), block.data(), 8);
  if (int32_t rc = CIFSStyleEncrypt(kLmConstant, block.data(), key_material.data() + 7); rc != 0) {
    return rc;  // the first half stays
  }
  std::memcpy(pwHash.data() + 8, block.data(), 8);
  return noted ? kPasswordPassThrough : kOk;
}

int32_t GetMD4HashHash(std::span<const uint8_t, kHashSize> hash,
                       std::span<uint8_t, kPwHashSize> out) {
  if (hash.data() == nullptr || out.data() == nullptr) {
    return kErrMissingArgument;
  }
  std::memset(out.data(), 0, out.size());
  if (int32_t rc = Md4(hash.data(), static_cast<uint32_t>(kHashSize), out.data()); rc != 0) {
    return rc;
  }
  std::memset(out.data() + kHashSize, 0, kPwHashSize - kHashSize);
  return 0;
}
