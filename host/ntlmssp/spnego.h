// SPNEGO (RFC 4178) around NTLMSSP, as HTTP Negotiate (RFC 4559) carries it: reading the
// client's NegTokenInit (bare or inside the GSS-API InitialContextToken) and NegTokenResp, writing
// the server's NegTokenResp, and the mechListMIC, an NTLM message signature over the DER of the
// client's mechTypes under the session's signing keys.
//
// This header is the contract between the SPNEGO codec and the HTTP front end. The implementation
// may add members and functions; it keeps the names below.
#ifndef VESKAR_HOST_NTLMSSP_SPNEGO_H_
#define VESKAR_HOST_NTLMSSP_SPNEGO_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace host::ntlmssp::spnego {

using Bytes = std::vector<uint8_t>;

// What a client's SPNEGO token carries. Every length is bounded by the token's own.
struct ClientToken {
  bool init = false;         // a NegTokenInit (else a NegTokenResp)
  bool offers_ntlm = false;  // NegTokenInit: mechTypes lists NTLMSSP (1.3.6.1.4.1.311.2.2.10)
  bool ntlm_first = false;   // ... as its first, preferred mechanism
  Bytes mech_types;          // the MechTypeList's DER as sent, which the mechListMIC covers
  std::optional<Bytes> mech_token;  // mechToken (init) or responseToken (resp)
  std::optional<Bytes> mech_list_mic;
};

// ParseClientToken reads one client token; nullopt when it is not well-formed DER of either kind.
std::optional<ClientToken> ParseClientToken(std::span<const uint8_t> der);

enum class NegState : uint8_t {
  kAcceptCompleted = 0,
  kAcceptIncomplete = 1,
  kReject = 2,
  kRequestMic = 3,
};

// BuildNegTokenResp writes a NegTokenResp. `supported_mech_ntlm` adds supportedMech NTLMSSP (the
// first answer of a handshake); an empty `response_token` or `mech_list_mic` is left out.
Bytes BuildNegTokenResp(NegState state, bool supported_mech_ntlm,
                        std::span<const uint8_t> response_token,
                        std::span<const uint8_t> mech_list_mic);

// The NTLM message signature (16 bytes: version 1, checksum, sequence number) of `message` under
// the exported session key, in the direction given, with the negotiated flags deciding extended
// session security, key exchange (sealing of the checksum) and key strength.
enum class Direction { kClientToServer, kServerToClient };
std::array<uint8_t, 16> Signature(std::span<const uint8_t, 16> exported_session_key,
                                  uint32_t negotiated_flags, Direction direction,
                                  uint32_t sequence_number, std::span<const uint8_t> message);

// VerifyMechListMic checks a client's mechListMIC (client-to-server keys, sequence 0) over
// `mech_types` in constant time.
bool VerifyMechListMic(std::span<const uint8_t, 16> exported_session_key, uint32_t negotiated_flags,
                       std::span<const uint8_t> mech_types, std::span<const uint8_t> mic);

}  // namespace host::ntlmssp::spnego

#endif  // VESKAR_HOST_NTLMSSP_SPNEGO_H_
