// SPNEGO (RFC 4178) around NTLMSSP, as HTTP Negotiate (RFC 4559) carries it: reading the
// client's NegTokenInit (bare or inside the GSS-API InitialContextToken) and NegTokenResp, writing
// the server's NegTokenResp, and the mechListMIC, an NTLM message signature over the DER of the
// client's mechTypes under the session's signing keys.
//
// This header is the contract between the SPNEGO codec and the HTTP front end. The implementation
// may add members and functions; it keeps the names below. No input makes a function throw; they
// throw only std::bad_alloc, or std::runtime_error when OpenSSL cannot compute MD5 or HMAC-MD5.
#ifndef VESKAR_HOST_NTLMSSP_SPNEGO_H_
#define VESKAR_HOST_NTLMSSP_SPNEGO_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "acceptor/rc4.h"
#include "base/secret.h"

namespace host::ntlmssp::spnego {

// The DER of the NTLMSSP mechanism's OID, 1.3.6.1.4.1.311.2.2.10 (tag, length, value).
inline constexpr std::array<uint8_t, 12> kNtlmsspMech = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04,
                                                         0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};

enum class NegState : uint8_t {
  kAcceptCompleted = 0,
  kAcceptIncomplete = 1,
  kReject = 2,
  kRequestMic = 3,
};

// What a client's SPNEGO token carries. Every length is bounded by the token's own.
struct ClientToken {
  bool init = false;         // a NegTokenInit (else a NegTokenResp)
  bool offers_ntlm = false;  // NegTokenInit: mechTypes lists NTLMSSP (1.3.6.1.4.1.311.2.2.10)
  bool ntlm_first = false;   // ... as its first, preferred mechanism
  Bytes mech_types;          // the MechTypeList's DER as sent, which the mechListMIC covers
  std::optional<Bytes> mech_token;  // mechToken (init) or responseToken (resp)
  std::optional<Bytes> mech_list_mic;
  std::optional<NegState> neg_state;    // NegTokenResp: negState, when sent
  std::optional<Bytes> supported_mech;  // NegTokenResp: supportedMech's DER, when sent
};

// ParseClientToken reads one client token; nullopt when it is not well-formed DER of either kind.
// The reader is strict DER: definite minimal lengths, no high tag numbers, no constructed OCTET
// STRINGs, fields in ascending tag order, nothing after the token. Unknown fields after the known
// ones (the ASN.1 extension marker) are skipped. It never reads outside `der` and never recurses.
std::optional<ClientToken> ParseClientToken(std::span<const uint8_t> der);

// IsRawNtlmssp says whether a Negotiate token is a bare NTLMSSP message ("NTLMSSP\0"), which some
// clients send without SPNEGO.
bool IsRawNtlmssp(std::span<const uint8_t> token);

// BuildNegTokenResp writes a NegTokenResp. `supported_mech_ntlm` adds supportedMech NTLMSSP (the
// first answer of a handshake); an empty `response_token` or `mech_list_mic` is left out.
Bytes BuildNegTokenResp(NegState state, bool supported_mech_ntlm,
                        std::span<const uint8_t> response_token,
                        std::span<const uint8_t> mech_list_mic);

// The NTLM message signature (16 bytes) of `message` under the exported session key, in the
// direction given, with the negotiated flags deciding extended session security, key exchange
// (sealing of the checksum) and key strength. With extended session security it is version 1,
// the HMAC-MD5 checksum and the sequence number; without, version 1 and the RC4-sealed random
// pad, CRC-32 and sequence number. Each call starts a fresh sealing handle, which is what the
// first signature of a session (the mechListMIC) and connectionless signatures use.
enum class Direction { kClientToServer, kServerToClient };
std::array<uint8_t, 16> Signature(std::span<const uint8_t, 16> exported_session_key,
                                  uint32_t negotiated_flags, Direction direction,
                                  uint32_t sequence_number, std::span<const uint8_t> message);

// VerifyMechListMic checks a client's mechListMIC (client-to-server keys, sequence 0) over
// `mech_types` as MessageSecurity::Verify does. False also when the signature cannot be computed.
bool VerifyMechListMic(std::span<const uint8_t, 16> exported_session_key, uint32_t negotiated_flags,
                       std::span<const uint8_t> mech_types, std::span<const uint8_t> mic) noexcept;

// SignKey and SealKey derive one direction's signing and sealing keys (MS-NLMP SIGNKEY, SEALKEY).
// The signing key exists only with extended session security (otherwise it is all zero); the
// sealing key is 16 bytes with extended session security, otherwise 8 (40- or 56-bit, with
// LM_KEY or DATAGRAM) or the exported session key itself.
std::array<uint8_t, 16> SignKey(std::span<const uint8_t, 16> exported_session_key,
                                Direction direction);
Bytes SealKey(std::span<const uint8_t, 16> exported_session_key, uint32_t negotiated_flags,
              Direction direction);

// MessageSecurity is one direction of an NTLM session's message security with its sealing handle
// kept from message to message (connection-oriented use). The destructor wipes the keys and the
// RC4 state.
class MessageSecurity {
 public:
  MessageSecurity(std::span<const uint8_t, 16> exported_session_key, uint32_t negotiated_flags,
                  Direction direction);
  MessageSecurity(const MessageSecurity&) = delete;
  MessageSecurity& operator=(const MessageSecurity&) = delete;
  ~MessageSecurity();

  // Sign returns the signature of `message`; it advances the sealing handle when the checksum is
  // sealed (key exchange, or no extended session security).
  std::array<uint8_t, 16> Sign(uint32_t sequence_number, std::span<const uint8_t> message);
  // Seal encrypts `message` in place and returns the signature of its plaintext (MS-NLMP SEAL).
  std::array<uint8_t, 16> Seal(uint32_t sequence_number, std::span<uint8_t> message);
  // Verify checks the peer's `signature` of `message` in constant time: with extended session
  // security all 16 bytes; without, the version, the checksum and the sequence number but not the
  // RandomPad, which clients write sealed or as zero. It advances the handle as Sign does.
  bool Verify(uint32_t sequence_number, std::span<const uint8_t> message,
              std::span<const uint8_t> signature);
  // Unseal decrypts `message` in place and verifies `signature` over the plaintext.
  bool Unseal(uint32_t sequence_number, std::span<uint8_t> message,
              std::span<const uint8_t> signature);

 private:
  std::array<uint8_t, 8> Checksum(uint32_t sequence_number, std::span<const uint8_t> message) const;
  std::array<uint8_t, 16> Finish(uint32_t sequence_number, std::array<uint8_t, 8> checksum);

  uint32_t flags_;
  std::array<uint8_t, 16> sign_key_{};
  Rc4 rc4_;  // the sealing handle
};

}  // namespace host::ntlmssp::spnego

#endif  // VESKAR_HOST_NTLMSSP_SPNEGO_H_
