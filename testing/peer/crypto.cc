// Hashes, responses and keys over OpenSSL's MD4, MD5, HMAC-MD5 and single-block DES. MD4 and DES
// use the low-level functions, which need no provider in OpenSSL 3 and share no state.
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md4.h>

#include <cstring>

#include "ntlm_client.h"

namespace ntlm_client {
namespace {

Hash16 Md4(std::span<const uint8_t> data) {
  Hash16 out;
  MD4(data.data(), data.size(), out.data());
  return out;
}

// HMAC-MD5 yields 16 bytes, exactly the size of `out`; `out_len` only receives that length and is
// not read.
Hash16 HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Hash16 out;
  unsigned int out_len = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &out_len);
  return out;
}

Hash16 Md5(std::span<const uint8_t> data) {
  Hash16 out;
  unsigned int out_len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &out_len, EVP_md5(), nullptr);
  return out;
}

// DesBlock encrypts `block` with the DES key spread from 56 bits: the seven bytes, read as one
// big-endian number, give eight 7-bit groups, each the high bits of one key byte (MS-NLMP 6,
// DES()). The low bit of each key byte is its parity.
std::array<uint8_t, 8> DesBlock(const uint8_t* key7, const uint8_t* block) {
  // Collects the seven bytes in the low 56 bits, so key7[0] ends up in bits 55 to 48.
  uint64_t bits = 0;
  for (int i = 0; i < 7; ++i) {
    bits = (bits << 8) | key7[i];
  }
  DES_cblock key;
  for (int i = 0; i < 8; ++i) {
    // The shift runs from 49 down to 0 in steps of 7. With key7 starting FF 00, the first group is
    // 0x7f and gives 0xFE; the second takes the last bit of FF, is 0x40 and gives 0x80.
    key[i] = static_cast<uint8_t>(((bits >> (49 - 7 * i)) & 0x7f) << 1);
  }
  DES_set_odd_parity(&key);
  DES_key_schedule schedule;
  // Takes the key without testing for weak ones, which do occur here: seven zero bytes from a
  // short LM password become eight 0x01 bytes after the parity step, a known weak DES key.
  DES_set_key_unchecked(&key, &schedule);
  DES_cblock in;
  DES_cblock out;
  std::memcpy(in, block, 8);
  DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
  std::array<uint8_t, 8> result;
  std::memcpy(result.data(), out, 8);
  return result;
}

// `bytes` must not point into `to`, because the insertion may move the storage it reads from.
void Append(Bytes& to, std::span<const uint8_t> bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

}  // namespace

Hash16 NtHashUtf16(std::u16string_view password) {
  Bytes le = Utf16Le(password);
  const Hash16 hash = Md4(le);
  OPENSSL_cleanse(le.data(), le.size());  // the password: the host's helper computes with it too
  return hash;
}

Hash16 NtHash(std::string_view password_utf8) {
  return NtHashUtf16(Utf8ToUtf16(password_utf8));
}

// Uses the first 14 bytes only, padded with zeros, so longer passwords that agree in those bytes
// share a hash. Only ASCII letters are raised; bytes from 0x80 up go in unchanged.
Hash16 LmHash(std::string_view password_utf8) {
  uint8_t key[14] = {};
  for (size_t i = 0; i < 14 && i < password_utf8.size(); ++i) {
    const auto c = static_cast<uint8_t>(password_utf8[i]);
    key[i] = (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c;
  }
  static constexpr uint8_t kMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
  Hash16 out;
  // Each half depends on its own seven bytes: a password of seven bytes or fewer always gives the
  // same second half, and an empty one gives two equal halves.
  const auto first = DesBlock(key, kMagic);
  const auto second = DesBlock(key + 7, kMagic);
  std::memcpy(out.data(), first.data(), 8);
  std::memcpy(out.data() + 8, second.data(), 8);
  return out;
}

// Pads the 16-byte hash with five zeros to 21 bytes and encrypts `value` under three 7-byte keys:
// hash bytes 0 to 6, 7 to 13, and 14 to 15 followed by the zeros.
Response24 DesL(const Hash16& hash, const Challenge& value) {
  uint8_t keys[21] = {};
  std::memcpy(keys, hash.data(), 16);
  Response24 out;
  for (int i = 0; i < 3; ++i) {
    const auto block = DesBlock(keys + 7 * i, value.data());
    std::memcpy(out.data() + 8 * i, block.data(), 8);
  }
  return out;
}

Response24 NtlmV1Response(const Hash16& nt_hash, const Challenge& server_challenge) {
  return DesL(nt_hash, server_challenge);
}

Response24 LmResponse(const Hash16& lm_hash, const Challenge& server_challenge) {
  return DesL(lm_hash, server_challenge);
}

// The DES input is the first 8 bytes of MD5 over server challenge, then client challenge; swapping
// the two changes the response.
Response24 Ntlm2SessionResponse(const Hash16& hash, const Challenge& server_challenge,
                                const Challenge& client_challenge) {
  uint8_t both[16];
  std::memcpy(both, server_challenge.data(), 8);
  std::memcpy(both + 8, client_challenge.data(), 8);
  const Hash16 digest = Md5(both);
  Challenge value;
  std::memcpy(value.data(), digest.data(), 8);
  return DesL(hash, value);
}

// Carries the client challenge in the clear, followed by 16 zero bytes; the verifying side needs
// it to recompute Ntlm2SessionResponse.
Response24 Ntlm2SessionLmResponse(const Challenge& client_challenge) {
  Response24 out = {};
  std::memcpy(out.data(), client_challenge.data(), 8);
  return out;
}

// Only the user name goes through `upper`; the domain is hashed as given, so its case matters.
// With ASCII upper-casing, user "bob" and domain "Dom" give "BOBDom", with no separator.
Hash16 NtowfV2(const Hash16& hash, std::u16string_view user, std::u16string_view domain,
               const UpperCaseUnit& upper) {
  std::u16string text;
  text.reserve(user.size() + domain.size());
  for (char16_t unit : user) {
    text.push_back(upper(unit));
  }
  text.append(domain);
  return HmacMd5(hash, Utf16Le(text));
}

Bytes TargetInfo(const std::vector<AvPair>& pairs) {
  Bytes out;
  // Low byte first: 300 becomes 2C 01. Only 16 bits are kept, so a pair's value must not exceed
  // 65535 bytes.
  auto put16 = [&out](size_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xff));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
  };
  for (const AvPair& pair : pairs) {
    put16(pair.id);
    put16(pair.value.size());
    Append(out, pair.value);
  }
  // The closing pair is added here, so `pairs` should not hold one; an empty list gives just these
  // four bytes.
  put16(kMsvAvEOL);
  put16(0);
  return out;
}

// The fixed parts take 32 bytes: 8 of header, 8 of timestamp with the low byte first, 8 of client
// challenge, and 4 zeros on each side of the target info.
Bytes NtlmV2Blob(uint64_t timestamp, const Challenge& client_challenge, const Bytes& target_info) {
  Bytes out = {0x01, 0x01, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<uint8_t>((timestamp >> (8 * i)) & 0xff));
  }
  Append(out, client_challenge);
  out.insert(out.end(), 4, 0);
  Append(out, target_info);
  out.insert(out.end(), 4, 0);
  return out;
}

Hash16 NtlmV2Proof(const Hash16& v2_hash, const Challenge& server_challenge, const Bytes& blob) {
  Bytes data(server_challenge.begin(), server_challenge.end());
  Append(data, blob);
  return HmacMd5(v2_hash, data);
}

// Proof first, then the blob it covers, so a verifier can split at byte 16. With a blob from
// NtlmV2Blob the result is at least 48 bytes and cannot be taken for a 24-byte response.
Bytes NtlmV2Response(const Hash16& v2_hash, const Challenge& server_challenge, const Bytes& blob) {
  Hash16 proof = NtlmV2Proof(v2_hash, server_challenge, blob);
  Bytes out;
  out.reserve(proof.size() + blob.size());
  Append(out, proof);
  Append(out, blob);
  OPENSSL_cleanse(proof.data(), proof.size());
  return out;
}

// Bytes 0 to 15 are the proof and 16 to 23 the client challenge, from which the verifier
// recomputes it.
Response24 LmV2Response(const Hash16& v2_hash, const Challenge& server_challenge,
                        const Challenge& client_challenge) {
  uint8_t both[16];
  std::memcpy(both, server_challenge.data(), 8);
  std::memcpy(both + 8, client_challenge.data(), 8);
  const Hash16 proof = HmacMd5(v2_hash, both);
  Response24 out;
  std::memcpy(out.data(), proof.data(), 16);
  std::memcpy(out.data() + 16, client_challenge.data(), 8);
  return out;
}

Hash16 NtlmV1SessionBaseKey(const Hash16& hash) {
  return Md4(hash);
}

Hash16 NtlmV2SessionBaseKey(const Hash16& v2_hash, const Hash16& proof) {
  return HmacMd5(v2_hash, proof);
}

Hash16 ExtendedKeyExchangeKey(const Hash16& session_base_key, const Challenge& server_challenge,
                              std::span<const uint8_t, 8> lm_response_start) {
  uint8_t both[16];
  std::memcpy(both, server_challenge.data(), 8);
  std::memcpy(both + 8, lm_response_start.data(), 8);
  return HmacMd5(session_base_key, both);
}

// Only the first 16 bytes carry the key; the other 16 stay zero.
SessionKey V2SessionKey(const Hash16& v2_hash, const Hash16& proof) {
  SessionKey out = {};
  const Hash16 base = NtlmV2SessionBaseKey(v2_hash, proof);
  std::memcpy(out.data(), base.data(), 16);
  return out;
}

// Layout: MD4 of the candidate hash in bytes 0 to 15, the candidate's own first 8 bytes in 16 to
// 23, zeros in the last 8.
SessionKey PreExtSessionKey(const Hash16& candidate) {
  SessionKey out = {};
  const Hash16 digest = Md4(candidate);
  std::memcpy(out.data(), digest.data(), 16);
  std::memcpy(out.data() + 16, candidate.data(), 8);
  return out;
}

// The MD4 digest serves twice, as the HMAC key for the first half and unchanged as the second, so
// all 32 bytes are written.
SessionKey ExtSessionKey(const Hash16& candidate, const Challenge& server_challenge,
                         std::span<const uint8_t, 8> lm_response_start) {
  SessionKey out;
  const Hash16 digest = Md4(candidate);
  const Hash16 key = ExtendedKeyExchangeKey(digest, server_challenge, lm_response_start);
  std::memcpy(out.data(), key.data(), 16);
  std::memcpy(out.data() + 16, digest.data(), 16);
  return out;
}

}  // namespace ntlm_client
