// The KRY_* operations of the crypto-service stand-in: single-block DES (ECB) and MD4 over
// OpenSSL's low-level functions (DES_set_key_unchecked, DES_ecb_encrypt, MD4_Init/Update/Final).
// They need no provider and take no lock or shared reference count per call, unlike the EVP
// route, so concurrent threads scale. Key material and digest state are wiped when their key
// object or context is released.
#include <cstring>

#include "crypto_service_api.h"
#include "kry_internal.h"
#include "wipe.h"

using kry_internal::Context;
using kry_internal::ContextOf;
using kry_internal::Issue;
using kry_internal::Key;
using kry_internal::KeyIn;
using kry_internal::Operation;
using kry_internal::Release;
using kry_internal::ReleaseKey;
using kry_internal::Serve;
using kry_internal::Table;
using kry_testing::Op;

namespace {

constexpr uint8_t kDesOid[KRY_OID_LENGTH] = KRY_OID_DES_ECB_INIT;
constexpr uint8_t kMd4Oid[KRY_OID_LENGTH] = KRY_OID_MD4_INIT;
constexpr uint32_t kDesBlock = 8;
constexpr uint32_t kMd4Length = 16;

uint32_t U32(const void* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

bool IsOid(const void* oid, uint32_t length, const uint8_t (&expected)[KRY_OID_LENGTH]) {
  return oid != nullptr && length == KRY_OID_LENGTH &&
         std::memcmp(oid, expected, KRY_OID_LENGTH) == 0;
}

bool IsDesAlgorithm(const KRY_ALGORITHM& a) {
  static constexpr uint8_t kZeroIv[KRY_DES_PARAMETERS_LENGTH] = {};
  return IsOid(a.oid, a.oidLength, kDesOid) && a.parameters != nullptr &&
         a.parametersLength == KRY_DES_PARAMETERS_LENGTH &&
         std::memcmp(a.parameters, kZeroIv, sizeof kZeroIv) == 0;
}

bool IsMd4Algorithm(const KRY_ALGORITHM& a) {
  return IsOid(a.oid, a.oidLength, kMd4Oid) && a.parameters == nullptr && a.parametersLength == 0;
}

// OddParity tells whether each of the 8 bytes at `key` has an odd number of 1 bits.
bool OddParity(const uint8_t* key) {
  uint64_t x;
  std::memcpy(&x, key, sizeof x);
  x ^= x >> 4;
  x ^= x >> 2;
  x ^= x >> 1;
  constexpr uint64_t kLowBits = 0x0101010101010101ull;
  return (x & kLowBits) == kLowBits;
}

int32_t DoCreateContext(uint32_t flags, KRY_HANDLE* context) {
  if (context == nullptr || flags != 0) {
    return KRY_ERR_BAD_ARGUMENT;
  }
  Table* t = kry_internal::TableOrCreate();
  const Context* c = t != nullptr ? Issue(*t) : nullptr;
  if (c == nullptr) {
    return KRY_ERR_NO_MEMORY;
  }
  *context = c->handle;
  return 0;
}

int32_t DoDestroyContext(KRY_HANDLE context) {
  Table* t = nullptr;
  Context* c = ContextOf(context, &t);
  if (c == nullptr) {
    return KRY_ERR_BAD_HANDLE;
  }
  // Key objects still in the context go with it.
  Release(*t, *c);
  return 0;
}

// The value length of each attribute, by type, from KRY_ATTR_ALGORITHM on.
static_assert(KRY_ATTR_KEY_BITS == KRY_ATTR_ALGORITHM + 1 &&
              KRY_ATTR_KEY_VALUE == KRY_ATTR_ALGORITHM + 2 &&
              KRY_ATTR_CLASS == KRY_ATTR_ALGORITHM + 3 &&
              KRY_ATTR_SENSITIVE == KRY_ATTR_ALGORITHM + 4 &&
              KRY_ATTR_ENCRYPT == KRY_ATTR_ALGORITHM + 5);
constexpr uint32_t kTemplateCount = 6;
constexpr uint32_t kAttributeLength[kTemplateCount] = {KRY_OID_LENGTH, 4, 8, 4, 4, 4};

// InTypeOrder tells whether the six attributes stand in type order, each with a value of its
// length, as a caller usually builds them.
bool InTypeOrder(const KRY_ATTRIBUTE* attributes) {
  for (uint32_t i = 0; i < kTemplateCount; ++i) {
    const KRY_ATTRIBUTE& a = attributes[i];
    if (a.type != KRY_ATTR_ALGORITHM + i || a.valueLength != kAttributeLength[i] ||
        a.value == nullptr) {
      return false;
    }
  }
  return true;
}

// ByType puts the values of six attributes in any order in `value` by type; false unless each
// type comes once with a value of its length.
bool ByType(const KRY_ATTRIBUTE* attributes, const void** value) {
  for (uint32_t i = 0; i < kTemplateCount; ++i) {
    value[i] = nullptr;
  }
  for (uint32_t i = 0; i < kTemplateCount; ++i) {
    const KRY_ATTRIBUTE& a = attributes[i];
    const uint32_t at = a.type - KRY_ATTR_ALGORITHM;  // wraps below the first type
    if (at >= kTemplateCount || value[at] != nullptr || a.value == nullptr ||
        a.valueLength != kAttributeLength[at]) {
      return false;
    }
    value[at] = a.value;
  }
  return true;
}

// DeclaresDesKey tells whether the six values, by type, declare a secret single-DES key, and
// gives its bytes and whether it may encrypt.
bool DeclaresDesKey(const void* algorithm, const void* bits, const void* key_value,
                    const void* key_class, const void* sensitive, const void* encrypt,
                    const uint8_t** key, uint32_t* may_encrypt) {
  *key = static_cast<const uint8_t*>(key_value);
  *may_encrypt = U32(encrypt);
  // A DES key carries odd parity in bit 0 of each byte.
  return std::memcmp(algorithm, kDesOid, KRY_OID_LENGTH) == 0 && U32(bits) == 56 &&
         OddParity(*key) && U32(key_class) == KRY_CLASS_SECRET_KEY && U32(sensitive) <= 1 &&
         *may_encrypt <= 1;
}

// ReadTemplate finds what a valid template declares (exactly the six attributes of a secret
// single-DES key, each once, in any order): the key bytes and whether the key may encrypt. The
// usual order is checked in one pass; any other order is sorted by type first.
bool ReadTemplate(const KRY_ATTRIBUTE* a, uint32_t count, const uint8_t** key,
                  uint32_t* may_encrypt) {
  if (count != kTemplateCount) {
    return false;
  }
  if (InTypeOrder(a)) {
    return DeclaresDesKey(a[0].value, a[1].value, a[2].value, a[3].value, a[4].value, a[5].value,
                          key, may_encrypt);
  }
  const void* v[kTemplateCount];
  return ByType(a, v) && DeclaresDesKey(v[0], v[1], v[2], v[3], v[4], v[5], key, may_encrypt);
}

int32_t DoInjectKey(KRY_HANDLE context, const KRY_ATTRIBUTE* keyTemplate, uint32_t count,
                    KRY_HANDLE* keyObject) {
  Table* t = nullptr;
  Context* c = ContextOf(context, &t);
  if (c == nullptr) {
    return KRY_ERR_BAD_HANDLE;
  }
  if (keyTemplate == nullptr || keyObject == nullptr) {
    return KRY_ERR_BAD_ARGUMENT;
  }
  const uint8_t* key = nullptr;
  uint32_t may_encrypt = 0;
  if (!ReadTemplate(keyTemplate, count, &key, &may_encrypt)) {
    return KRY_ERR_BAD_TEMPLATE;
  }
  const uint32_t free_places =
      ~uint32_t{c->key_places} & ((1u << kry_internal::kKeysPerContext) - 1);
  if (free_places == 0) {
    return KRY_ERR_NO_MEMORY;
  }
  const auto place = static_cast<uint32_t>(__builtin_ctz(free_places));
  Key& k = c->keys[place];
  // 1 to 511 in turn (a place never yet used holds 0).
  k.generation = k.generation >= kry_internal::kKeyGenerationMask
                     ? uint16_t{1}
                     : static_cast<uint16_t>(k.generation + 1);
  k.handle = (context & ~kry_internal::kContextGenerationMask) | kry_internal::kKeyBit |
             (place << kry_internal::kKeyPlaceShift) | k.generation;
  std::memcpy(k.key, key, sizeof k.key);
  k.may_encrypt = static_cast<uint8_t>(may_encrypt);
  c->key_places = static_cast<uint8_t>(c->key_places | (1u << place));
  *keyObject = k.handle;
  return 0;
}

int32_t DoDestroyObject(KRY_HANDLE context, KRY_HANDLE keyObject) {
  Table* t = nullptr;
  Context* c = ContextOf(context, &t);
  const uint32_t place = c != nullptr ? KeyIn(*c, keyObject) : kry_internal::kKeysPerContext;
  if (place == kry_internal::kKeysPerContext) {
    return KRY_ERR_BAD_HANDLE;
  }
  // An encryption still set up with this key loses its schedule.
  if (c->operation == Operation::kEncrypt && c->operation_key == place) {
    SecureWipe(&c->state, sizeof c->state);
    c->dirty = 0;
    c->operation = Operation::kNone;
  }
  ReleaseKey(*c, place);
  return 0;
}

int32_t DoDataEncryptInit(KRY_HANDLE context, const KRY_ALGORITHM* algorithm,
                          KRY_HANDLE keyObject) {
  Table* t = nullptr;
  Context* c = ContextOf(context, &t);
  const uint32_t place = c != nullptr ? KeyIn(*c, keyObject) : kry_internal::kKeysPerContext;
  if (place == kry_internal::kKeysPerContext) {
    return KRY_ERR_BAD_HANDLE;
  }
  if (algorithm == nullptr) {
    return KRY_ERR_BAD_ARGUMENT;
  }
  if (!IsDesAlgorithm(*algorithm)) {
    return KRY_ERR_BAD_ALGORITHM;
  }
  Key& k = c->keys[place];
  if (k.may_encrypt == 0) {
    return KRY_ERR_KEY_USAGE;
  }
  DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(k.key), &c->state.schedule);
  c->dirty = 1;
  c->operation = Operation::kEncrypt;
  c->operation_key = static_cast<uint8_t>(place);
  return 0;
}

int32_t DoEncrypt(KRY_HANDLE context, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                  uint32_t* outputLength) {
  Table* t = nullptr;
  Context* c = ContextOf(context, &t);
  if (c == nullptr) {
    return KRY_ERR_BAD_HANDLE;
  }
  if (c->operation != Operation::kEncrypt) {
    return KRY_ERR_NOT_INITIALIZED;
  }
  if (input == nullptr || output == nullptr || outputLength == nullptr ||
      inputLength != kDesBlock) {
    return KRY_ERR_BAD_ARGUMENT;
  }
  const uint32_t entry_length = *outputLength;
  if (entry_length < kDesBlock) {
    *outputLength = kDesBlock;
    return KRY_ERR_BUFFER_TOO_SMALL;
  }
  DES_cblock in;
  std::memcpy(in, input, kDesBlock);  // input and output may be the same block
  DES_ecb_encrypt(&in, reinterpret_cast<DES_cblock*>(output), &c->state.schedule, DES_ENCRYPT);
  *outputLength = kDesBlock;
  // One block per initialisation; the schedule is wiped with the context.
  c->operation = Operation::kNone;
  if (t->instrumented) {
    kry_internal::ReportLength(t->test->encrypt_length, output, entry_length, kDesBlock,
                               outputLength);
  }
  return 0;
}

int32_t DoDigestInit(KRY_HANDLE context, const KRY_ALGORITHM* algorithm) {
  Table* t = nullptr;
  Context* c = ContextOf(context, &t);
  if (c == nullptr) {
    return KRY_ERR_BAD_HANDLE;
  }
  if (algorithm == nullptr) {
    return KRY_ERR_BAD_ARGUMENT;
  }
  if (!IsMd4Algorithm(*algorithm)) {
    return KRY_ERR_BAD_ALGORITHM;
  }
  MD4_Init(&c->state.md4);
  c->dirty = 1;
  c->operation = Operation::kDigest;
  return 0;
}

int32_t DoDigest(KRY_HANDLE context, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                 uint32_t* outputLength) {
  Table* t = nullptr;
  Context* c = ContextOf(context, &t);
  if (c == nullptr) {
    return KRY_ERR_BAD_HANDLE;
  }
  if (c->operation != Operation::kDigest) {
    return KRY_ERR_NOT_INITIALIZED;
  }
  if ((input == nullptr && inputLength != 0) || output == nullptr || outputLength == nullptr) {
    return KRY_ERR_BAD_ARGUMENT;
  }
  const uint32_t entry_length = *outputLength;
  if (entry_length < kMd4Length) {
    *outputLength = kMd4Length;
    return KRY_ERR_BUFFER_TOO_SMALL;
  }
  if (inputLength != 0) {
    MD4_Update(&c->state.md4, input, inputLength);
  }
  MD4_Final(output, &c->state.md4);
  *outputLength = kMd4Length;
  c->operation = Operation::kNone;
  if (t->instrumented) {
    kry_internal::ReportLength(t->test->digest_length, output, entry_length, kMd4Length,
                               outputLength);
  }
  return 0;
}

}  // namespace

KRY_EXPORT int32_t KRY_Init(const void* moduleId) {
  return Serve(Op::kInit, [=] {
    if (moduleId == nullptr) {
      return KRY_ERR_BAD_ARGUMENT;
    }
    // Kept for the test controls; a thread that cannot get a table still succeeds.
    Table* t = kry_internal::TableOrCreate();
    if (t != nullptr) {
      t->last_init = moduleId;
    }
    return 0;
  });
}

KRY_EXPORT int32_t KRY_CreateContext(uint32_t flags, KRY_HANDLE* context) {
  return Serve(Op::kCreateContext, [=] { return DoCreateContext(flags, context); });
}

KRY_EXPORT int32_t KRY_DestroyContext(KRY_HANDLE context) {
  return Serve(Op::kDestroyContext, [=] { return DoDestroyContext(context); });
}

KRY_EXPORT int32_t KRY_InjectKey(KRY_HANDLE context, const KRY_ATTRIBUTE* keyTemplate,
                                 uint32_t count, KRY_HANDLE* keyObject) {
  return Serve(Op::kInjectKey, [=] { return DoInjectKey(context, keyTemplate, count, keyObject); });
}

KRY_EXPORT int32_t KRY_DestroyObject(KRY_HANDLE context, KRY_HANDLE keyObject) {
  return Serve(Op::kDestroyObject, [=] { return DoDestroyObject(context, keyObject); });
}

KRY_EXPORT int32_t KRY_DataEncryptInit(KRY_HANDLE context, const KRY_ALGORITHM* algorithm,
                                       KRY_HANDLE keyObject) {
  return Serve(Op::kDataEncryptInit,
               [=] { return DoDataEncryptInit(context, algorithm, keyObject); });
}

KRY_EXPORT int32_t KRY_Encrypt(KRY_HANDLE context, const uint8_t* input, uint32_t inputLength,
                               uint8_t* output, uint32_t* outputLength) {
  return Serve(Op::kEncrypt,
               [=] { return DoEncrypt(context, input, inputLength, output, outputLength); });
}

KRY_EXPORT int32_t KRY_DigestInit(KRY_HANDLE context, const KRY_ALGORITHM* algorithm) {
  return Serve(Op::kDigestInit, [=] { return DoDigestInit(context, algorithm); });
}

KRY_EXPORT int32_t KRY_Digest(KRY_HANDLE context, const uint8_t* input, uint32_t inputLength,
                              uint8_t* output, uint32_t* outputLength) {
  return Serve(Op::kDigest,
               [=] { return DoDigest(context, input, inputLength, output, outputLength); });
}
