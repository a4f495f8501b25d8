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

// Md5State is an MD5 state that is wiped when it leaves its scope: it derives from the key.
struct Md5State {
  Md5State() { MD5_Init(&ctx); }  // sets every field
  Md5State(const Md5State&) = delete;
  Md5State& operator=(const Md5State&) = delete;
  ~Md5State() { SecureWipe(&ctx, sizeof ctx); }
  MD5_CTX ctx;
};

// XorPad writes to `pad` the 64-byte key block XORed with `byte`.
void XorPad(const SecretBuffer<kBlock>& block, uint8_t byte, SecretBuffer<kBlock>& pad) {
  for (size_t i = 0; i < kBlock; ++i) {
    pad.data()[i] = static_cast<uint8_t>(block.data()[i] ^ byte);
  }
}

}  // namespace

void Md5Of2(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<uint8_t, 16> out) {
  Md5State state;
  Feed(&state.ctx, a);
  Feed(&state.ctx, b);
  MD5_Final(out.data(), &state.ctx);
}

void HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> a, std::span<const uint8_t> b,
             std::span<uint8_t, 16> out) {
  // RFC 2104, section 2: a key longer than B is replaced by its MD5; then padded with zeros.
  SecretBuffer<kBlock> block;
  if (key.size() > kBlock) {
    Md5Of2(key, {}, block.span().first<kDigest>());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  SecretBuffer<kBlock> pad;
  SecretBuffer<kDigest> inner_digest;
  {
    XorPad(block, 0x36, pad);
    Md5State inner;
    MD5_Update(&inner.ctx, pad.data(), kBlock);
    Feed(&inner.ctx, a);
    Feed(&inner.ctx, b);
    MD5_Final(inner_digest.data(), &inner.ctx);
  }
  XorPad(block, 0x5C, pad);
  Md5State outer;
  MD5_Update(&outer.ctx, pad.data(), kBlock);
  MD5_Update(&outer.ctx, inner_digest.data(), kDigest);
  MD5_Final(out.data(), &outer.ctx);
}
