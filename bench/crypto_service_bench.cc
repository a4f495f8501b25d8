// Cost of one DES block and one MD4 digest through the crypto service's KRY_* sequence, next to
// the same work done with the raw OpenSSL calls, on one thread and on eight; and HMAC-MD5 through
// OpenSSL's EVP HMAC() next to the low-level MD5 route. The method's own
// CIFSStyleEncrypt and GetMD4HashHash are measured too, since they add the key expansion,
// the guards and the wiping of local copies.
//
//   cmake --preset bench && cmake --build --preset bench &&
//   build/bench/bench/crypto_service_bench
#include <benchmark/benchmark.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md4.h>
#include <openssl/md5.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "crypto_service_api.h"
#include "ntlm/ntlm.h"

namespace {

constexpr uint8_t kDesOid[KRY_OID_LENGTH] = KRY_OID_DES_ECB_INIT;
constexpr uint8_t kMd4Oid[KRY_OID_LENGTH] = KRY_OID_MD4_INIT;
constexpr uint8_t kZeroIv[8] = {};
constexpr KRY_ALGORITHM kDes = {kDesOid, KRY_OID_LENGTH, kZeroIv, 8};
constexpr KRY_ALGORITHM kMd4 = {kMd4Oid, KRY_OID_LENGTH, nullptr, 0};
constexpr uint32_t k56 = 56;
constexpr uint32_t kSecret = KRY_CLASS_SECRET_KEY;
constexpr uint32_t kOne = 1;

// The DES key of the classic "Now is t" vector and a 16-byte digest input (an NT hash).
constexpr uint8_t kKey8[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr uint8_t kKey7[7] = {0x00, 0x45, 0x13, 0x38, 0x95, 0x73, 0x77};
constexpr uint8_t kPlain[8] = {'N', 'o', 'w', ' ', 'i', 's', ' ', 't'};
constexpr uint8_t kHash[16] = {0xa4, 0xf4, 0x9c, 0x40, 0x65, 0x10, 0xbd, 0xca,
                               0xb6, 0x82, 0x4e, 0xe7, 0xc3, 0x0f, 0xd8, 0x52};

void Threaded(benchmark::internal::Benchmark* b) {
  b->Threads(1)->Threads(8)->UseRealTime();
}

void BM_DesBlock_Kry(benchmark::State& state) {
  const KRY_ATTRIBUTE tmpl[6] = {{KRY_ATTR_ALGORITHM, kDesOid, KRY_OID_LENGTH},
                                 {KRY_ATTR_KEY_BITS, &k56, 4},
                                 {KRY_ATTR_KEY_VALUE, kKey8, 8},
                                 {KRY_ATTR_CLASS, &kSecret, 4},
                                 {KRY_ATTR_SENSITIVE, &kOne, 4},
                                 {KRY_ATTR_ENCRYPT, &kOne, 4}};
  uint8_t out[16];
  for (auto _ : state) {
    KRY_HANDLE ctx = 0;
    KRY_HANDLE key = 0;
    uint32_t out_len = 16;
    int32_t rc = KRY_CreateContext(0, &ctx);
    rc |= KRY_InjectKey(ctx, tmpl, 6, &key);
    rc |= KRY_DataEncryptInit(ctx, &kDes, key);
    rc |= KRY_Encrypt(ctx, kPlain, 8, out, &out_len);
    KRY_DestroyObject(ctx, key);
    KRY_DestroyContext(ctx);
    if (rc != 0) {
      state.SkipWithError("KRY_* failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DesBlock_Kry)->Apply(Threaded);

void BM_DesBlock_RawOpenSSL(benchmark::State& state) {
  DES_cblock key;
  std::memcpy(key, kKey8, 8);
  DES_cblock in;
  std::memcpy(in, kPlain, 8);
  DES_cblock out;
  for (auto _ : state) {
    DES_key_schedule schedule;
    DES_set_key_unchecked(&key, &schedule);
    DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DesBlock_RawOpenSSL)->Apply(Threaded);

void BM_DesBlock_CIFSStyleEncrypt(benchmark::State& state) {
  uint8_t out[8];
  for (auto _ : state) {
    if (CIFSStyleEncrypt(kPlain, out, kKey7) != 0) {
      state.SkipWithError("CIFSStyleEncrypt failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DesBlock_CIFSStyleEncrypt)->Apply(Threaded);

void BM_Md4Digest_Kry(benchmark::State& state) {
  uint8_t out[16];
  for (auto _ : state) {
    KRY_HANDLE ctx = 0;
    uint32_t out_len = 16;
    int32_t rc = KRY_CreateContext(0, &ctx);
    rc |= KRY_DigestInit(ctx, &kMd4);
    rc |= KRY_Digest(ctx, kHash, 16, out, &out_len);
    KRY_DestroyContext(ctx);
    if (rc != 0) {
      state.SkipWithError("KRY_* failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Md4Digest_Kry)->Apply(Threaded);

void BM_Md4Digest_RawOpenSSL(benchmark::State& state) {
  uint8_t out[16];
  for (auto _ : state) {
    MD4_CTX ctx;
    MD4_Init(&ctx);
    MD4_Update(&ctx, kHash, 16);
    MD4_Final(out, &ctx);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Md4Digest_RawOpenSSL)->Apply(Threaded);

void BM_Md4Digest_GetMD4HashHash(benchmark::State& state) {
  std::array<uint8_t, kPwHashSize> out;
  for (auto _ : state) {
    if (GetMD4HashHash(kHash, out) != 0) {
      state.SkipWithError("GetMD4HashHash failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Md4Digest_GetMD4HashHash)->Apply(Threaded);

// HMAC-MD5 of an NTLMv2 hash's input through OpenSSL 3's one-shot HMAC() (EVP, a fetch and shared
// reference counts per call) against RFC 2104 over the low-level MD5 functions, which the method
// uses: on eight threads the EVP route contends, the low-level one does not.
constexpr uint8_t kHmacData[20] = {'U', 0, 'S', 0, 'E', 0, 'R', 0, 'D', 0,
                                   'o', 0, 'm', 0, 'a', 0, 'i', 0, 'n', 0};

void BM_HmacMd5_EvpHMAC(benchmark::State& state) {
  uint8_t out[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    unsigned int n = 0;
    if (HMAC(EVP_md5(), kHash, 16, kHmacData, sizeof kHmacData, out, &n) == nullptr) {
      state.SkipWithError("HMAC failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HmacMd5_EvpHMAC)->Apply(Threaded);

void BM_HmacMd5_LowLevelMd5(benchmark::State& state) {
  uint8_t out[16];
  for (auto _ : state) {
    uint8_t pad[64] = {};
    std::memcpy(pad, kHash, 16);
    for (uint8_t& c : pad) {
      c ^= 0x36;
    }
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, pad, 64);
    MD5_Update(&ctx, kHmacData, sizeof kHmacData);
    uint8_t inner[16];
    MD5_Final(inner, &ctx);
    for (uint8_t& c : pad) {
      c ^= 0x36 ^ 0x5C;
    }
    MD5_Init(&ctx);
    MD5_Update(&ctx, pad, 64);
    MD5_Update(&ctx, inner, 16);
    MD5_Final(out, &ctx);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HmacMd5_LowLevelMd5)->Apply(Threaded);

}  // namespace

BENCHMARK_MAIN();
