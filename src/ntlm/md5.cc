// MD5 and HMAC-MD5 over OpenSSL's low-level MD5_Init/Update/Final. Unlike OpenSSL 3's HMAC and
// EVP_MAC calls, these take no lock or shared reference count per call, so concurrent logins do
// not contend. HMAC follows RFC 2104 with B = 64.
#include "ntlm/md5.h"

#include <openssl/md5.h>

#include <cstring>

#include "common/secret.h"

namespace {

constexpr size_t kBlock = 64;  // MD5's block size, the B of RFC 2104
constexpr size_t kDigest = 16;

void Feed(MD5_CTX* ctx, std::span<const uint8_t> data) {
  if (!data.empty()) {
    MD5_Update(ctx, data.data(), data.size());
  }
}

// The work area of one HMAC-MD5: the padded key, one of its two pads, the MD5 state (of the inner
// hash, then of the outer) and the inner digest. All of it derives from the key.
struct HmacWork {
  uint8_t block[kBlock];
  uint8_t pad[kBlock];
  MD5_CTX ctx;
  uint8_t inner_digest[kDigest];
};

// Pad writes to work.pad the key block XORed with `byte`.
void Pad(HmacWork& work, uint8_t byte) {
  for (size_t i = 0; i < kBlock; ++i) {
    work.pad[i] = static_cast<uint8_t>(work.block[i] ^ byte);
  }
}

}  // namespace

void Md5Of2(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<uint8_t, 16> out) {
  Secret<MD5_CTX> state;
  MD5_CTX& ctx = *state;
  MD5_Init(&ctx);  // sets every field
  Feed(&ctx, a);
  Feed(&ctx, b);
  MD5_Final(out.data(), &ctx);
}

void HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> a, std::span<const uint8_t> b,
             std::span<uint8_t, 16> out) {
  Secret<HmacWork> secret;
  HmacWork& w = *secret;
  // RFC 2104, section 2: a key longer than B is replaced by its MD5; then padded with zeros.
  if (key.size() > kBlock) {
    Md5Of2(key, {}, std::span(w.block).first<kDigest>());
  } else if (!key.empty()) {
    std::memcpy(w.block, key.data(), key.size());
  }
  Pad(w, 0x36);
  MD5_Init(&w.ctx);
  MD5_Update(&w.ctx, w.pad, kBlock);
  Feed(&w.ctx, a);
  Feed(&w.ctx, b);
  MD5_Final(w.inner_digest, &w.ctx);
  Pad(w, 0x5C);
  MD5_Init(&w.ctx);
  MD5_Update(&w.ctx, w.pad, kBlock);
  MD5_Update(&w.ctx, w.inner_digest, kDigest);
  MD5_Final(out.data(), &w.ctx);
}
