// The KRY_* operations of the crypto-service stand-in: single-block DES (ECB) and MD4 over
// OpenSSL's low-level functions (DES_set_key_unchecked, DES_ecb_encrypt, MD4_Init/Update/Final).
// They need no provider and take no lock or shared reference count per call, unlike the EVP
// route, so concurrent threads scale. Key material and digest state are wiped when their key
// object or context is released.
#include <cstring>

#include "crypto_service_api.h"
#include "kry_internal.h"
#include "wipe.h"

using kry_internal::Entry;
using kry_internal::Issue;
using kry_internal::Kind;
using kry_internal::Lookup;
using kry_internal::Operation;
using kry_internal::Release;
using kry_internal::Serve;
using kry_internal::ThreadState;
using kry_testing::Op;

namespace {

constexpr uint8_t kDesOid[KRY_OID_LENGTH] = KRY_OID_DES_ECB_INIT;
constexpr uint8_t kMd4Oid[KRY_OID_LENGTH] = KRY_OID_MD4_INIT;
constexpr uint32_t kDesBlock = 8;
constexpr uint32_t kMd4Length = 16;

bool ReadU32(const KRY_ATTRIBUTE& a, uint32_t* value) {
  if (a.value == nullptr || a.valueLength != sizeof(uint32_t)) {
    return false;
  }
  std::memcpy(value, a.value, sizeof(uint32_t));
  return true;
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

int32_t DoCreateContext(ThreadState* ts, uint32_t flags, KRY_HANDLE* context) {
  if (context == nullptr || flags != 0) {
    return KRY_ERR_BAD_ARGUMENT;
  }
  if (ts == nullptr) {
    ts = kry_internal::StateOrCreate();
  }
  Entry* e = nullptr;
  if (ts == nullptr || !Issue(*ts, Kind::kContext, context, &e)) {
    return KRY_ERR_NO_MEMORY;
  }
  ++ts->live_contexts;
  return 0;
}

int32_t DoDestroyContext(ThreadState* ts, KRY_HANDLE context) {
  Entry* e = Lookup(ts, context, Kind::kContext);
  if (e == nullptr) {
    return KRY_ERR_BAD_HANDLE;
  }
  // Key objects still in the context go with it.
  for (uint32_t i = 0; e->live_keys != 0 && i < ts->capacity; ++i) {
    const Entry& k = ts->entries[i];
    if (k.kind == Kind::kKey && k.owner == context) {
      Release(*ts, kry_internal::HandleOf(*ts, i));
      --e->live_keys;
      --ts->live_keys;
    }
  }
  Release(*ts, context);
  --ts->live_contexts;
  return 0;
}

int32_t DoInjectKey(ThreadState* ts, KRY_HANDLE context, const KRY_ATTRIBUTE* keyTemplate,
                    uint32_t count, KRY_HANDLE* keyObject) {
  if (Lookup(ts, context, Kind::kContext) == nullptr) {
    return KRY_ERR_BAD_HANDLE;
  }
  if (keyTemplate == nullptr || keyObject == nullptr) {
    return KRY_ERR_BAD_ARGUMENT;
  }
  // Exactly the six attributes of a secret single-DES key, each once, in any order.
  if (count != 6) {
    return KRY_ERR_BAD_TEMPLATE;
  }
  // First each attribute in its place by type, then each checked once.
  const KRY_ATTRIBUTE* by_type[6] = {};
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = keyTemplate[i].type - KRY_ATTR_ALGORITHM;  // wraps below the first type
    if (at >= 6 || by_type[at] != nullptr) {
      return KRY_ERR_BAD_TEMPLATE;
    }
    by_type[at] = &keyTemplate[i];
  }
  static_assert(
      KRY_ATTR_KEY_BITS == KRY_ATTR_ALGORITHM + 1 && KRY_ATTR_KEY_VALUE == KRY_ATTR_ALGORITHM + 2 &&
      KRY_ATTR_CLASS == KRY_ATTR_ALGORITHM + 3 && KRY_ATTR_SENSITIVE == KRY_ATTR_ALGORITHM + 4 &&
      KRY_ATTR_ENCRYPT == KRY_ATTR_ALGORITHM + 5);
  const KRY_ATTRIBUTE& algorithm = *by_type[0];
  const KRY_ATTRIBUTE& key_value = *by_type[2];
  uint32_t bits = 0;
  uint32_t key_class = 0;
  uint32_t sensitive = 0;
  uint32_t may_encrypt = 0;
  if (!IsOid(algorithm.value, algorithm.valueLength, kDesOid) || !ReadU32(*by_type[1], &bits) ||
      bits != 56 || key_value.value == nullptr || key_value.valueLength != 8 ||
      !ReadU32(*by_type[3], &key_class) || key_class != KRY_CLASS_SECRET_KEY ||
      !ReadU32(*by_type[4], &sensitive) || sensitive > 1 || !ReadU32(*by_type[5], &may_encrypt) ||
      may_encrypt > 1) {
    return KRY_ERR_BAD_TEMPLATE;
  }
  const auto* key = static_cast<const uint8_t*>(key_value.value);
  // A DES key carries odd parity in bit 0 of each byte.
  if (!OddParity(key)) {
    return KRY_ERR_BAD_TEMPLATE;
  }
  Entry* k = nullptr;
  if (!Issue(*ts, Kind::kKey, keyObject, &k)) {
    return KRY_ERR_NO_MEMORY;
  }
  std::memcpy(k->key, key, sizeof k->key);
  k->may_encrypt = static_cast<uint8_t>(may_encrypt);
  k->owner = context;
  // Looked up again: issuing may have moved the table.
  ++Lookup(ts, context, Kind::kContext)->live_keys;
  ++ts->live_keys;
  return 0;
}

int32_t DoDestroyObject(ThreadState* ts, KRY_HANDLE context, KRY_HANDLE keyObject) {
  Entry* c = Lookup(ts, context, Kind::kContext);
  const Entry* k = Lookup(ts, keyObject, Kind::kKey);
  if (c == nullptr || k == nullptr || k->owner != context) {
    return KRY_ERR_BAD_HANDLE;
  }
  // An encryption still set up with this key loses its schedule.
  if (c->operation == Operation::kEncrypt && c->operation_key == keyObject) {
    SecureWipe(&c->state, sizeof c->state);
    c->dirty = 0;
    c->operation = Operation::kNone;
  }
  Release(*ts, keyObject);
  --c->live_keys;
  --ts->live_keys;
  return 0;
}

int32_t DoDataEncryptInit(ThreadState* ts, KRY_HANDLE context, const KRY_ALGORITHM* algorithm,
                          KRY_HANDLE keyObject) {
  Entry* c = Lookup(ts, context, Kind::kContext);
  Entry* k = Lookup(ts, keyObject, Kind::kKey);
  if (c == nullptr || k == nullptr || k->owner != context) {
    return KRY_ERR_BAD_HANDLE;
  }
  if (algorithm == nullptr) {
    return KRY_ERR_BAD_ARGUMENT;
  }
  if (!IsDesAlgorithm(*algorithm)) {
    return KRY_ERR_BAD_ALGORITHM;
  }
  if (k->may_encrypt == 0) {
    return KRY_ERR_KEY_USAGE;
  }
  DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(k->key), &c->state.schedule);
  c->dirty = 1;
  c->operation = Operation::kEncrypt;
  c->operation_key = keyObject;
  return 0;
}

int32_t DoEncrypt(ThreadState* ts, KRY_HANDLE context, const uint8_t* input, uint32_t inputLength,
                  uint8_t* output, uint32_t* outputLength) {
  Entry* c = Lookup(ts, context, Kind::kContext);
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
  if (*outputLength < kDesBlock) {
    *outputLength = kDesBlock;
    return KRY_ERR_BUFFER_TOO_SMALL;
  }
  DES_cblock in;
  DES_cblock out;
  std::memcpy(in, input, kDesBlock);  // input and output may be the same block
  DES_ecb_encrypt(&in, &out, &c->state.schedule, DES_ENCRYPT);
  std::memcpy(output, out, kDesBlock);
  *outputLength = kDesBlock;
  // One block per initialisation; the schedule is wiped with the context.
  c->operation = Operation::kNone;
  return 0;
}

int32_t DoDigestInit(ThreadState* ts, KRY_HANDLE context, const KRY_ALGORITHM* algorithm) {
  Entry* c = Lookup(ts, context, Kind::kContext);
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

int32_t DoDigest(ThreadState* ts, KRY_HANDLE context, const uint8_t* input, uint32_t inputLength,
                 uint8_t* output, uint32_t* outputLength) {
  Entry* c = Lookup(ts, context, Kind::kContext);
  if (c == nullptr) {
    return KRY_ERR_BAD_HANDLE;
  }
  if (c->operation != Operation::kDigest) {
    return KRY_ERR_NOT_INITIALIZED;
  }
  if ((input == nullptr && inputLength != 0) || output == nullptr || outputLength == nullptr) {
    return KRY_ERR_BAD_ARGUMENT;
  }
  if (*outputLength < kMd4Length) {
    *outputLength = kMd4Length;
    return KRY_ERR_BUFFER_TOO_SMALL;
  }
  if (inputLength != 0) {
    MD4_Update(&c->state.md4, input, inputLength);
  }
  MD4_Final(output, &c->state.md4);
  *outputLength = kMd4Length;
  c->operation = Operation::kNone;
  return 0;
}

}  // namespace

KRY_EXPORT int32_t KRY_Init(const void* moduleId) {
  return Serve(Op::kInit, [&](ThreadState*) {
    if (moduleId == nullptr) {
      return KRY_ERR_BAD_ARGUMENT;
    }
    kry_internal::tls_last_init = moduleId;
    return 0;
  });
}

KRY_EXPORT int32_t KRY_CreateContext(uint32_t flags, KRY_HANDLE* context) {
  return Serve(Op::kCreateContext,
               [&](ThreadState* ts) { return DoCreateContext(ts, flags, context); });
}

KRY_EXPORT int32_t KRY_DestroyContext(KRY_HANDLE context) {
  return Serve(Op::kDestroyContext, [&](ThreadState* ts) { return DoDestroyContext(ts, context); });
}

KRY_EXPORT int32_t KRY_InjectKey(KRY_HANDLE context, const KRY_ATTRIBUTE* keyTemplate,
                                 uint32_t count, KRY_HANDLE* keyObject) {
  return Serve(Op::kInjectKey, [&](ThreadState* ts) {
    return DoInjectKey(ts, context, keyTemplate, count, keyObject);
  });
}

KRY_EXPORT int32_t KRY_DestroyObject(KRY_HANDLE context, KRY_HANDLE keyObject) {
  return Serve(Op::kDestroyObject,
               [&](ThreadState* ts) { return DoDestroyObject(ts, context, keyObject); });
}

KRY_EXPORT int32_t KRY_DataEncryptInit(KRY_HANDLE context, const KRY_ALGORITHM* algorithm,
                                       KRY_HANDLE keyObject) {
  return Serve(Op::kDataEncryptInit, [&](ThreadState* ts) {
    return DoDataEncryptInit(ts, context, algorithm, keyObject);
  });
}

KRY_EXPORT int32_t KRY_Encrypt(KRY_HANDLE context, const uint8_t* input, uint32_t inputLength,
                               uint8_t* output, uint32_t* outputLength) {
  const uint32_t entry_length = outputLength != nullptr ? *outputLength : 0;
  return Serve(Op::kEncrypt, [&](ThreadState* ts) {
    const int32_t rc = DoEncrypt(ts, context, input, inputLength, output, outputLength);
    if (rc == 0 && ts->instrumented) {
      kry_internal::ReportLength(ts->encrypt_length, output, entry_length, kDesBlock, outputLength);
    }
    return rc;
  });
}

KRY_EXPORT int32_t KRY_DigestInit(KRY_HANDLE context, const KRY_ALGORITHM* algorithm) {
  return Serve(Op::kDigestInit,
               [&](ThreadState* ts) { return DoDigestInit(ts, context, algorithm); });
}

KRY_EXPORT int32_t KRY_Digest(KRY_HANDLE context, const uint8_t* input, uint32_t inputLength,
                              uint8_t* output, uint32_t* outputLength) {
  const uint32_t entry_length = outputLength != nullptr ? *outputLength : 0;
  return Serve(Op::kDigest, [&](ThreadState* ts) {
    const int32_t rc = DoDigest(ts, context, input, inputLength, output, outputLength);
    if (rc == 0 && ts->instrumented) {
      kry_internal::ReportLength(ts->digest_length, output, entry_length, kMd4Length, outputLength);
    }
    return rc;
  });
}
