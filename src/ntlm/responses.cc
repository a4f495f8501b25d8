// Challenge responses and the HMAC-MD5 derivations of NTLM: NTLMv1, the NTLM2 session response,
// the NTLMv2 hash and proofs, and the session keys.
#include <cstdlib>
#include <cstring>

#include "common/secret.h"
#include "crypto_service_api.h"
#include "ntlm/md5.h"
#include "ntlm/ntlm.h"
#include "result_codes.h"
#include "text/text.h"

namespace {

// The word the crypto service is initialised with: it holds its own address from load time on.
const void* const kModuleIdentifier = &kModuleIdentifier;

// The upper-cased user name of Getv2Hash and its two zero units.
constexpr size_t kUserScratchSize = 512;
constexpr size_t kMaxUserBytes = kUserScratchSize - 4;  // 254 units

// UserScratch owns the zero-filled heap scratch of Getv2Hash and wipes all of it before
// releasing it.
class UserScratch {
 public:
  UserScratch() = default;
  UserScratch(const UserScratch&) = delete;
  UserScratch& operator=(const UserScratch&) = delete;
  ~UserScratch() {
    if (bytes_ != nullptr) {
      SecureWipe(bytes_, kUserScratchSize);
      std::free(bytes_);
    }
  }

  // Allocate returns false when the heap has no room.
  bool Allocate() {
    bytes_ = static_cast<uint8_t*>(std::malloc(kUserScratchSize));
    if (bytes_ == nullptr) {
      return false;
    }
    std::memset(bytes_, 0, kUserScratchSize);
    return true;
  }
  uint8_t* data() { return bytes_; }

 private:
  uint8_t* bytes_ = nullptr;
};

bool Missing(std::span<const uint8_t> s) {
  return s.data() == nullptr && !s.empty();
}

// KeyMaterial builds the 21 bytes E_P24 takes from a 16-byte hash: the hash and five zeros.
void KeyMaterial(std::span<const uint8_t, kHashSize> hash, SecretBuffer<kPwHashSize>& out) {
  std::memcpy(out.data(), hash.data(), kHashSize);
}

}  // namespace

int32_t GetNTLM1Response(std::span<const uint8_t, 8> challenge,
                         std::span<const uint8_t, kHashSize> hash,
                         std::span<uint8_t, 24> response) {
  if (challenge.data() == nullptr || hash.data() == nullptr || response.data() == nullptr) {
    return kErrMissingArgument;
  }
  SecretBuffer<kPwHashSize> key_material;
  KeyMaterial(hash, key_material);
  return E_P24(key_material.span(), challenge, response);
}

int32_t GetNTLM2Response(std::span<const uint8_t, kHashSize> hash,
                         std::span<const uint8_t, 8> serverChallenge,
                         std::span<const uint8_t, 8> clientChallenge,
                         std::span<uint8_t, 24> response) {
  if (hash.data() == nullptr || serverChallenge.data() == nullptr ||
      clientChallenge.data() == nullptr || response.data() == nullptr) {
    return kErrMissingArgument;
  }
  SecretBuffer<16> digest;
  Md5Of2(serverChallenge, clientChallenge, digest.span());
  SecretBuffer<kPwHashSize> key_material;
  KeyMaterial(hash, key_material);
  return E_P24(key_material.span(), digest.span().first<8>(), response);
}

int32_t Getv2Hash(std::span<const uint8_t> domain, std::span<const uint8_t> user,
                  std::span<const uint8_t, kHashSize> hash, std::span<uint8_t, kHashSize> v2Hash) {
  if (Missing(domain) || Missing(user) || hash.data() == nullptr || v2Hash.data() == nullptr) {
    return kErrMissingArgument;
  }
  // Longer names come only from records outside their fields; the scratch could not hold them.
  if (user.size() > kMaxUserBytes) {
    return kErrBadLength;
  }
  UserScratch scratch;
  if (!user.empty()) {
    if (!scratch.Allocate()) {
      return kErrNoScratch;
    }
    // Unit by unit through towupper in the process's locale; surrogates pass unchanged.
    (void)UpcaseUnicodeString(scratch.data(), user.data(), static_cast<int32_t>(user.size()));
  }
  const std::span<const uint8_t> upper_user =
      user.empty() ? std::span<const uint8_t>()
                   : std::span<const uint8_t>(scratch.data(), user.size());
  HmacMd5(hash, upper_user, domain, v2Hash);  // the domain as it is, not upper-cased
  return 0;
}

int32_t GetHMACResponse(std::span<const uint8_t, kHashSize> key, std::span<const uint8_t> data1,
                        std::span<const uint8_t> data2, std::span<uint8_t, kHashSize> out) {
  if (key.data() == nullptr || Missing(data1) || Missing(data2) || out.data() == nullptr) {
    return kErrMissingArgument;
  }
  HmacMd5(key, data1, data2, out);
  return 0;
}

int32_t GenerateSesKey(std::span<const uint8_t> key, std::span<const uint8_t> data,
                       std::span<uint8_t, kHashSize> out) {
  if (Missing(key) || Missing(data) || out.data() == nullptr) {
    return kErrMissingArgument;
  }
  HmacMd5(key, data, {}, out);
  return 0;
}

void GenerateV1SesKey(std::span<const uint8_t, kHashSize> key,
                      std::span<const uint8_t, 8> serverChallenge,
                      std::span<const uint8_t, 8> clientChallenge,
                      std::span<uint8_t, kHashSize> out) {
  (void)KRY_Init(&kModuleIdentifier);  // its result does not matter here
  if (key.data() == nullptr || serverChallenge.data() == nullptr ||
      clientChallenge.data() == nullptr || out.data() == nullptr) {
    return;
  }
  HmacMd5(key, serverChallenge, clientChallenge, out);
}
