// The least a crypto service can do behind the KRY_* call sequence of one DES block or MD4
// digest: the same nine operations with the same arguments, in a shared library of their own so
// that each call crosses a library boundary as the method's calls do, over OpenSSL's low-level
// DES and MD4. No argument is checked, a handle is a slot number, and there is one set of slots
// for the whole process: login_bench's "bound" runs on one thread only, and only in the order the
// method calls. What it leaves out (checks, per-thread tables, handle generations, wipes: the
// wipes are counted with the method's clears) is what separates it from a service fit to use.
#include "min_kry.h"

#include <openssl/des.h>
#include <openssl/md4.h>

#include <cstdint>
#include <cstring>

#include "crypto_service_api.h"

namespace {

struct Slot {
  uint8_t key[8];
  union {
    DES_key_schedule schedule;
    MD4_CTX md4;
  } state;
};

// A DES block and a digest never hold more than one context at a time; the method nests none.
constexpr uint32_t kSlots = 4;
Slot g_slots[kSlots];
uint32_t g_next = 0;

Slot& SlotOf(KRY_HANDLE handle) {
  return g_slots[(handle - 1) % kSlots];
}

}  // namespace

extern "C" {

int32_t MinKry_CreateContext(uint32_t /*flags*/, KRY_HANDLE* context) {
  g_next = (g_next + 1) % kSlots;
  *context = g_next + 1;
  return 0;
}

int32_t MinKry_DestroyContext(KRY_HANDLE /*context*/) {
  return 0;
}

int32_t MinKry_InjectKey(KRY_HANDLE context, const KRY_ATTRIBUTE* keyTemplate, uint32_t /*count*/,
                         KRY_HANDLE* keyObject) {
  // The key value stands third, as the method builds its template.
  std::memcpy(SlotOf(context).key, keyTemplate[2].value, 8);
  *keyObject = context;
  return 0;
}

int32_t MinKry_DestroyObject(KRY_HANDLE /*context*/, KRY_HANDLE /*keyObject*/) {
  return 0;
}

int32_t MinKry_DataEncryptInit(KRY_HANDLE context, const KRY_ALGORITHM* /*algorithm*/,
                               KRY_HANDLE /*keyObject*/) {
  Slot& s = SlotOf(context);
  DES_set_key_unchecked(&s.key, &s.state.schedule);
  return 0;
}

int32_t MinKry_Encrypt(KRY_HANDLE context, const uint8_t* input, uint32_t /*inputLength*/,
                       uint8_t* output, uint32_t* outputLength) {
  DES_cblock in;
  DES_cblock out;
  std::memcpy(in, input, 8);
  DES_ecb_encrypt(&in, &out, &SlotOf(context).state.schedule, DES_ENCRYPT);
  std::memcpy(output, out, 8);
  *outputLength = 8;
  return 0;
}

int32_t MinKry_DigestInit(KRY_HANDLE context, const KRY_ALGORITHM* /*algorithm*/) {
  MD4_Init(&SlotOf(context).state.md4);
  return 0;
}

int32_t MinKry_Digest(KRY_HANDLE context, const uint8_t* input, uint32_t inputLength,
                      uint8_t* output, uint32_t* outputLength) {
  MD4_CTX& md4 = SlotOf(context).state.md4;
  MD4_Update(&md4, input, inputLength);
  MD4_Final(output, &md4);
  *outputLength = 16;
  return 0;
}

}  // extern "C"
