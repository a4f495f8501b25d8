// Extended protection against relaying: an NTLMv2 response names the channel it was made for
// (MsvAvChannelBindings: the MD5 of the GSS channel bindings carrying the TLS channel's
// tls-server-end-point, RFC 5929) and the service it meant (MsvAvTargetName, an SPN such as
// HTTP/host.example.org). Both pairs sit inside the blob the NTProofStr covers, so once the method
// accepted the response they are the client's own word: a relay cannot change them. The acceptor
// checks them against its channel and its names after the method accepted.
#ifndef VESKAR_HOST_ACCEPTOR_PROTECTION_H_
#define VESKAR_HOST_ACCEPTOR_PROTECTION_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host::ntlmssp {

// How a check treats a client: kOff skips it; kAccept refuses a value that is wrong and lets in a
// client that sent none; kRequire refuses both.
enum class ProtectionMode { kOff, kAccept, kRequire };

// ProtectionModeOf reads "off", "accept" or "require"; ProtectionModeName names a mode.
std::optional<ProtectionMode> ProtectionModeOf(std::string_view name);
const char* ProtectionModeName(ProtectionMode mode);

// The AV pairs of an NTLMv2 response that bear on relaying.
struct ProtectionPairs {
  bool ntlmv2 = false;  // the response is NTLMv2 and its AV pairs parse up to MsvAvEOL
  // MsvAvChannelBindings; nullopt when absent. All zeros means the client had none to give.
  std::optional<std::array<uint8_t, 16>> channel_bindings;
  // MsvAvTargetName (UTF-16LE); nullopt when absent or empty.
  std::optional<std::u16string> target_name;
};

// ProtectionPairsOf reads the pairs from an NT response (after its 16-byte NTProofStr and the
// 28-byte blob header). A pair running past the end makes the response count as without pairs.
ProtectionPairs ProtectionPairsOf(std::span<const uint8_t> nt_response);

// ChannelBindingsHash is the value a client puts in MsvAvChannelBindings for a TLS channel whose
// tls-server-end-point is `end_point` (the hash of the server's certificate): the MD5 of the
// flattened gss_channel_bindings_struct (RFC 2744) with no addresses, whose application data is
// "tls-server-end-point:" followed by the hash. nullopt when MD5 fails.
std::optional<std::array<uint8_t, 16>> ChannelBindingsHash(std::span<const uint8_t> end_point);

// What the acceptor checks: the two modes and the service names (SPNs) this server is reached by.
struct ProtectionSettings {
  ProtectionMode channel_binding = ProtectionMode::kOff;
  ProtectionMode target_name = ProtectionMode::kOff;
  std::vector<std::string> service_names;  // "HTTP/host.example.org", ...
};

// ServiceNameMatches compares a client's target name with a configured SPN: the service class
// and the host without regard to ASCII case; a port the client appended (":8443") is ignored
// when the configured name has none.
bool ServiceNameMatches(std::u16string_view client, std::string_view configured);

// CheckProtection returns why a login the method accepted is refused, or an empty string.
// `channel` is this connection's expected MsvAvChannelBindings, nullopt on a channel without TLS
// (where no binding check runs). The reasons name the binding or the target name.
std::string CheckProtection(const ProtectionSettings& settings,
                            const std::optional<std::array<uint8_t, 16>>& channel,
                            const ProtectionPairs& pairs);

// DescribePairs says for the log what a client sent: "binding none|zeros|matches|differs"
// (against `channel`, or "sent" without one) and "target none" or the quoted target name.
std::string DescribePairs(const ProtectionPairs& pairs,
                          const std::optional<std::array<uint8_t, 16>>& channel);

}  // namespace host::ntlmssp

#endif  // VESKAR_HOST_ACCEPTOR_PROTECTION_H_
