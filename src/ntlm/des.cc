// The DES block primitive: key expansion with odd parity, one block through the crypto service,
// and the 24-byte response of three blocks.
#include <cstring>

#include "common/secret.h"
#include "crypto_service_api.h"
#include "ntlm/kry_guard.h"
#include "ntlm/ntlm.h"
#include "result_codes.h"

const uint8_t odd_parity[256] = {
    0x01, 0x01, 0x02, 0x02, 0x04, 0x04, 0x07, 0x07, 0x08, 0x08, 0x0B, 0x0B, 0x0D, 0x0D, 0x0E, 0x0E,
    0x10, 0x10, 0x13, 0x13, 0x15, 0x15, 0x16, 0x16, 0x19, 0x19, 0x1A, 0x1A, 0x1C, 0x1C, 0x1F, 0x1F,
    0x20, 0x20, 0x23, 0x23, 0x25, 0x25, 0x26, 0x26, 0x29, 0x29, 0x2A, 0x2A, 0x2C, 0x2C, 0x2F, 0x2F,
    0x31, 0x31, 0x32, 0x32, 0x34, 0x34, 0x37, 0x37, 0x38, 0x38, 0x3B, 0x3B, 0x3D, 0x3D, 0x3E, 0x3E,
    0x40, 0x40, 0x43, 0x43, 0x45, 0x45, 0x46, 0x46, 0x49, 0x49, 0x4A, 0x4A, 0x4C, 0x4C, 0x4F, 0x4F,
    0x51, 0x51, 0x52, 0x52, 0x54, 0x54, 0x57, 0x57, 0x58, 0x58, 0x5B, 0x5B, 0x5D, 0x5D, 0x5E, 0x5E,
    0x61, 0x61, 0x62, 0x62, 0x64, 0x64, 0x67, 0x67, 0x68, 0x68, 0x6B, 0x6B, 0x6D, 0x6D, 0x6E, 0x6E,
    0x70, 0x70, 0x73, 0x73, 0x75, 0x75, 0x76, 0x76, 0x79, 0x79, 0x7A, 0x7A, 0x7C, 0x7C, 0x7F, 0x7F,
    0x80, 0x80, 0x83, 0x83, 0x85, 0x85, 0x86, 0x86, 0x89, 0x89, 0x8A, 0x8A, 0x8C, 0x8C, 0x8F, 0x8F,
    0x91, 0x91, 0x92, 0x92, 0x94, 0x94, 0x97, 0x97, 0x98, 0x98, 0x9B, 0x9B, 0x9D, 0x9D, 0x9E, 0x9E,
    0xA1, 0xA1, 0xA2, 0xA2, 0xA4, 0xA4, 0xA7, 0xA7, 0xA8, 0xA8, 0xAB, 0xAB, 0xAD, 0xAD, 0xAE, 0xAE,
    0xB0, 0xB0, 0xB3, 0xB3, 0xB5, 0xB5, 0xB6, 0xB6, 0xB9, 0xB9, 0xBA, 0xBA, 0xBC, 0xBC, 0xBF, 0xBF,
    0xC1, 0xC1, 0xC2, 0xC2, 0xC4, 0xC4, 0xC7, 0xC7, 0xC8, 0xC8, 0xCB, 0xCB, 0xCD, 0xCD, 0xCE, 0xCE,
    0xD0, 0xD0, 0xD3, 0xD3, 0xD5, 0xD5, 0xD6, 0xD6, 0xD9, 0xD9, 0xDA, 0xDA, 0xDC, 0xDC, 0xDF, 0xDF,
    0xE0, 0xE0, 0xE3, 0xE3, 0xE5, 0xE5, 0xE6, 0xE6, 0xE9, 0xE9, 0xEA, 0xEA, 0xEC, 0xEC, 0xEF, 0xEF,
    0xF1, 0xF1, 0xF2, 0xF2, 0xF4, 0xF4, 0xF7, 0xF7, 0xF8, 0xF8, 0xFB, 0xFB, 0xFD, 0xFD, 0xFE, 0xFE,
};

namespace {

constexpr uint8_t kDesOid[KRY_OID_LENGTH] = KRY_OID_DES_ECB_INIT;
// An all-zero IV makes the one-block run plain DES (ECB).
constexpr uint8_t kDesParameters[KRY_DES_PARAMETERS_LENGTH] = {};
constexpr KRY_ALGORITHM kDes = {kDesOid, KRY_OID_LENGTH, kDesParameters, KRY_DES_PARAMETERS_LENGTH};

constexpr uint32_t kDesKeyBits = 56;
constexpr uint32_t kSecretKeyClass = KRY_CLASS_SECRET_KEY;
constexpr uint32_t kYes = 1;
constexpr uint32_t kTemplateCount = 6;
constexpr uint32_t kBlockSize = 8;
// The service writes into an output area of two blocks; exactly one must come back.
constexpr uint32_t kOutputAreaSize = 16;

// The secrets of one block: the expanded key and the output area (the cipher block of a hash
// computation is itself secret: the LM hash is made of two).
struct BlockWork {
  uint8_t des_key[8];
  uint8_t output[kOutputAreaSize];
};

inline void SetAttribute(KRY_ATTRIBUTE& a, uint32_t type, const void* value, uint32_t length) {
  a.type = type;
  a.value = value;
  a.valueLength = length;
}

}  // namespace

void str_to_key(const uint8_t* str, uint8_t* key) {
  if (str == nullptr || key == nullptr) {
    return;
  }
  // The 56 key bits, first byte highest; byte i of the key takes bits 55-7i to 49-7i. Seven key
  // bits per byte, shifted up by one to free bit 0 for the parity that odd_parity sets. In two
  // 32-bit halves, bits 55-24 and 27-0 (a 64-bit shift costs several instructions on 32-bit x86).
  const uint32_t high =
      (uint32_t{str[0]} << 24) | (uint32_t{str[1]} << 16) | (uint32_t{str[2]} << 8) | str[3];
  const uint32_t low =
      (uint32_t{str[3]} << 24) | (uint32_t{str[4]} << 16) | (uint32_t{str[5]} << 8) | str[6];
  for (int i = 0; i < 4; ++i) {
    key[i] = odd_parity[((high >> (25 - 7 * i)) & 0x7F) << 1];
    key[i + 4] = odd_parity[((low >> (21 - 7 * i)) & 0x7F) << 1];
  }
}

void des1_set_odd_parity(uint8_t* key) {
  if (key == nullptr) {
    return;
  }
  for (int i = 0; i < 8; ++i) {
    key[i] = odd_parity[key[i]];
  }
}

int32_t CIFSStyleEncrypt(const uint8_t* in, uint8_t* out, const uint8_t* key7) {
  if (in == nullptr || out == nullptr || key7 == nullptr) {
    return kErrMissingArgument;
  }
  Secret<BlockWork> secret;
  BlockWork& work = *secret;
  str_to_key(key7, work.des_key);

  KryContext context;
  if (int32_t rc = context.Create(); rc != 0) {
    return rc;  // nothing to release
  }
  // Field by field: an initialiser list would first clear the whole array, padding included.
  KRY_ATTRIBUTE key_template[kTemplateCount];
  SetAttribute(key_template[0], KRY_ATTR_ALGORITHM, kDesOid, KRY_OID_LENGTH);
  SetAttribute(key_template[1], KRY_ATTR_KEY_BITS, &kDesKeyBits, sizeof(kDesKeyBits));
  SetAttribute(key_template[2], KRY_ATTR_KEY_VALUE, work.des_key, sizeof work.des_key);
  SetAttribute(key_template[3], KRY_ATTR_CLASS, &kSecretKeyClass, sizeof(kSecretKeyClass));
  SetAttribute(key_template[4], KRY_ATTR_SENSITIVE, &kYes, sizeof(kYes));
  SetAttribute(key_template[5], KRY_ATTR_ENCRYPT, &kYes, sizeof(kYes));
  KryKeyObject key(context);  // released before the context
  if (int32_t rc = key.Inject(key_template, kTemplateCount); rc != 0) {
    return rc;  // the context alone is released
  }

  // Copied first, so that `in` and `out` may be the same block.
  uint8_t block[kBlockSize];
  std::memcpy(block, in, kBlockSize);
  uint32_t output_length = kOutputAreaSize;
  int32_t rc = KRY_DataEncryptInit(context.get(), &kDes, key.get());
  if (rc == 0) {
    rc = KRY_Encrypt(context.get(), block, kBlockSize, work.output, &output_length);
  }
  if (rc == 0 && output_length != kBlockSize) {
    rc = kErrDesLength;
  }
  if (rc == 0) {
    std::memcpy(out, work.output, kBlockSize);
  }
  return rc;
}

int32_t E_P24(std::span<const uint8_t, kPwHashSize> keyMaterial, std::span<const uint8_t, 8> value,
              std::span<uint8_t, 24> response) {
  if (keyMaterial.data() == nullptr || value.data() == nullptr || response.data() == nullptr) {
    return kErrMissingArgument;
  }
  for (size_t block = 0; block < 3; ++block) {
    int32_t rc =
        CIFSStyleEncrypt(value.data(), response.data() + 8 * block, keyMaterial.data() + 7 * block);
    if (rc != 0) {
      return rc;  // the blocks after it stay untouched
    }
  }
  return 0;
}
