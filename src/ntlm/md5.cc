// MD5 and HMAC-MD5 over OpenSSL's low-level MD5_Init/Update/Final. Unlike OpenSSL 3's HMAC and
// EVP_MAC calls, these take no lock or shared reference count per call, so concurrent logins do
// not contend. HMAC follows RFC 2104 with B = 64.
#include "ntlm/md5.h"

#include <openssl/md5.h>

#include <cstring>
#include <new>

#include "common/secret.h"

namespace {

constexpr size_t kBlock = 64;  // MD5's block size, the B of RFC 2104
constexpr size_t kDigest = 16;

MD5_CTX* State(unsigned char* storage) {
  return std::launder(reinterpret_cast<MD5_CTX*>(storage));
}

void Feed(MD5_CTX* ctx, std::span<const uint8_t> data) {
  if (!data.empty()) {
    MD5_Update(ctx, data.data(), data.size());
  }
}

}  // namespace

void Md5Of2(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<uint8_t, 16> out) {
  MD5_CTX ctx;
  MD5_Init(&ctx);  // sets every field
  Feed(&ctx, a);
  Feed(&ctx, b);
  MD5_Final(out.data(), &ctx);
  SecureWipe(&ctx, sizeof(ctx));
}

HmacMd5::HmacMd5(std::span<const uint8_t> key) {
  static_assert(sizeof(MD5_CTX) <= kStateSize && alignof(MD5_CTX) <= 8,
                "the opaque state must hold an MD5_CTX");
  // RFC 2104, section 2: a key longer than B is replaced by its MD5; then padded with zeros.
  SecretBuffer<kBlock> block;
  if (key.size() > kBlock) {
    Md5Of2(key, {}, block.span().first<kDigest>());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  SecretBuffer<kBlock> pad;
  for (size_t i = 0; i < kBlock; ++i) {
    pad.data()[i] = static_cast<uint8_t>(block.data()[i] ^ 0x36);
  }
  MD5_CTX* inner = new (inner_) MD5_CTX;
  MD5_Init(inner);
  MD5_Update(inner, pad.data(), kBlock);
  for (size_t i = 0; i < kBlock; ++i) {
    pad.data()[i] = static_cast<uint8_t>(block.data()[i] ^ 0x5C);
  }
  MD5_CTX* outer = new (outer_) MD5_CTX;
  MD5_Init(outer);
  MD5_Update(outer, pad.data(), kBlock);
}

HmacMd5::~HmacMd5() {
  SecureWipe(inner_, kStateSize);
  SecureWipe(outer_, kStateSize);
}

void HmacMd5::Update(std::span<const uint8_t> data) {
  Feed(State(inner_), data);
}

void HmacMd5::Final(std::span<uint8_t, 16> out) {
  SecretBuffer<kDigest> inner_digest;
  MD5_Final(inner_digest.data(), State(inner_));
  MD5_Update(State(outer_), inner_digest.data(), kDigest);
  MD5_Final(out.data(), State(outer_));
}
