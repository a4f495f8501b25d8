// The least crypto service behind the KRY_* call sequence (min_kry.cc), for login_bench's bound.
#ifndef VESKAR_BENCH_MIN_KRY_H_
#define VESKAR_BENCH_MIN_KRY_H_

#include <cstdint>

#include "crypto_service_api.h"

extern "C" {
// For one DES block the calls run CreateContext, InjectKey, DataEncryptInit, Encrypt, and for one
// MD4 digest CreateContext, DigestInit, Digest; the context handle ties the steps together.
// Results come back through the pointer arguments.
int32_t MinKry_CreateContext(uint32_t flags, KRY_HANDLE* context);
int32_t MinKry_DestroyContext(KRY_HANDLE context);
int32_t MinKry_InjectKey(KRY_HANDLE context, const KRY_ATTRIBUTE* keyTemplate, uint32_t count,
                         KRY_HANDLE* keyObject);
int32_t MinKry_DestroyObject(KRY_HANDLE context, KRY_HANDLE keyObject);
int32_t MinKry_DataEncryptInit(KRY_HANDLE context, const KRY_ALGORITHM* algorithm,
                               KRY_HANDLE keyObject);
// Reads 8 bytes and writes 8, whatever the two lengths say on entry; *outputLength is only
// written.
int32_t MinKry_Encrypt(KRY_HANDLE context, const uint8_t* input, uint32_t inputLength,
                       uint8_t* output, uint32_t* outputLength);
int32_t MinKry_DigestInit(KRY_HANDLE context, const KRY_ALGORITHM* algorithm);
int32_t MinKry_Digest(KRY_HANDLE context, const uint8_t* input, uint32_t inputLength,
                      uint8_t* output, uint32_t* outputLength);
}

#endif  // VESKAR_BENCH_MIN_KRY_H_
