// NTLM cryptography: the DES block primitive, the NT and LM password hashes, the challenge
// responses and the HMAC-MD5 derivations. DES and MD4 run on the crypto service, MD5 and HMAC-MD5
// on OpenSSL (see md5.h). Outputs never overlap inputs unless a function says so. The functions
// that return a code return -1643 when a handle or buffer argument is null.
#ifndef VESKAR_SRC_NTLM_NTLM_H_
#define VESKAR_SRC_NTLM_NTLM_H_

#include <array>
#include <cstdint>
#include <span>

#include "trace/trace.h"

// A candidate password hash: the 16-byte NT or LM hash followed by five zero bytes. The DES-based
// computations read it as three 7-byte keys; the HMAC-based ones read its first 16 bytes.
inline constexpr size_t kPwHashSize = 21;
inline constexpr size_t kHashSize = 16;
inline constexpr size_t kPasswordBufferSize = 512;

// The standard DES odd-parity table: entry v keeps the upper seven bits of v and sets bit 0 so
// that the byte has an odd number of 1 bits.
extern const uint8_t odd_parity[256];

// str_to_key expands the 56 key bits of `str` (7 bytes) into the 8-byte DES key `key`, seven key
// bits in the upper bits of each byte, with odd parity in bit 0.
void str_to_key(const uint8_t* str, uint8_t* key);

// des1_set_odd_parity replaces each of the 8 bytes of `key` by its odd_parity entry.
void des1_set_odd_parity(uint8_t* key);

// CIFSStyleEncrypt writes to `out` the DES encryption of the 8-byte block `in` under the 7-byte
// key `key7`. `in` and `out` may be the same block. It returns 0, a crypto-service code, or -1400
// when the service reports an output length other than 8; `out` is written only on 0.
[[nodiscard]] int32_t CIFSStyleEncrypt(const uint8_t* in, uint8_t* out, const uint8_t* key7);

// E_P24 writes to `response` the DES encryptions of `value` under the 7-byte keys at bytes 0, 7 and
// 14 of `keyMaterial`. It returns 0 or the first failing block's code; the blocks before a failure
// stay written.
[[nodiscard]] int32_t E_P24(std::span<const uint8_t, kPwHashSize> keyMaterial,
                            std::span<const uint8_t, 8> value, std::span<uint8_t, 24> response);

// GetMD4Hash fetches the password into `passwordBuf` (512 zero-filled bytes, the caller's to
// clear) and fills `pwHash` with its NT hash. It returns 0, 223, or a failure code.
[[nodiscard]] int32_t GetMD4Hash(SessionHandle handle, std::span<uint8_t, kPwHashSize> pwHash,
                                 std::span<uint8_t, kPasswordBufferSize> passwordBuf);

// GetLMHash fetches the password into a buffer of its own and fills `pwHash` with its LM hash.
// It returns 0, 223, or a failure code.
[[nodiscard]] int32_t GetLMHash(SessionHandle handle, std::span<uint8_t, kPwHashSize> pwHash);

// GetMD4HashHash fills `out` with the MD4 of the 16 bytes of `hash` and five zero bytes. It
// returns 0, a crypto-service code, or -1416.
[[nodiscard]] int32_t GetMD4HashHash(std::span<const uint8_t, kHashSize> hash,
                                     std::span<uint8_t, kPwHashSize> out);

// GetNTLM1Response writes the 24-byte NTLMv1 response of `hash` to `challenge`. Returns E_P24's
// code.
[[nodiscard]] int32_t GetNTLM1Response(std::span<const uint8_t, 8> challenge,
                                       std::span<const uint8_t, kHashSize> hash,
                                       std::span<uint8_t, 24> response);

// GetNTLM2Response writes the 24-byte NTLM2 session response: the DES response of `hash` to the
// first 8 bytes of MD5(serverChallenge || clientChallenge). Returns E_P24's code.
[[nodiscard]] int32_t GetNTLM2Response(std::span<const uint8_t, kHashSize> hash,
                                       std::span<const uint8_t, 8> serverChallenge,
                                       std::span<const uint8_t, 8> clientChallenge,
                                       std::span<uint8_t, 24> response);

// Getv2Hash writes to `v2Hash` the HMAC-MD5, keyed with `hash`, of the upper-cased `user` (UTF-16LE
// bytes) followed by `domain` as it is. It returns 0, -1 when the scratch for the upper-cased name
// cannot be allocated, or -1642 when the user name is longer than 254 units; `v2Hash` is written
// only on 0.
[[nodiscard]] int32_t Getv2Hash(std::span<const uint8_t> domain, std::span<const uint8_t> user,
                                std::span<const uint8_t, kHashSize> hash,
                                std::span<uint8_t, kHashSize> v2Hash);

// GetHMACResponse writes to `out` the HMAC-MD5, keyed with the 16 bytes of `key`, of `data1`
// followed by `data2`. Returns 0.
[[nodiscard]] int32_t GetHMACResponse(std::span<const uint8_t, kHashSize> key,
                                      std::span<const uint8_t> data1,
                                      std::span<const uint8_t> data2,
                                      std::span<uint8_t, kHashSize> out);

// GenerateSesKey writes to `out` the HMAC-MD5 of `data` keyed with `key`. Returns 0.
[[nodiscard]] int32_t GenerateSesKey(std::span<const uint8_t> key, std::span<const uint8_t> data,
                                     std::span<uint8_t, kHashSize> out);

// GenerateV1SesKey initialises the crypto service, then writes to `out` the HMAC-MD5, keyed with
// `key`, of serverChallenge || clientChallenge.
void GenerateV1SesKey(std::span<const uint8_t, kHashSize> key,
                      std::span<const uint8_t, 8> serverChallenge,
                      std::span<const uint8_t, 8> clientChallenge,
                      std::span<uint8_t, kHashSize> out);

#endif  // VESKAR_SRC_NTLM_NTLM_H_
