/*
 * Decides whether an accepted login's channel binding and target name fit this server.
 * ProtectionPairsOf extracts what the client sent from its NT response, and ChannelBindingsHash
 * computes the value expected for this channel. Both results go into CheckProtection, which
 * returns a refusal reason or an empty string, and into DescribePairs, which words the same
 * comparison for the log. The functions keep no state between calls.
 */
#include "acceptor/protection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "acceptor/acceptor.h"  // QuoteForLog
#include "acceptor/messages.h"

namespace host::ntlmssp {
namespace {

constexpr uint16_t kAvTargetName = 9;
constexpr uint16_t kAvChannelBindings = 10;

constexpr char kEndPointPrefix[] = "tls-server-end-point:";

// Has no bounds check, so the caller must ensure that at + 1 is inside b.
uint16_t Load16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

char16_t LowerAscii(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// The size test comes first because std::equal gets no end for b. Going through unsigned char
// keeps a byte such as 0xe9 at 0x00e9 where char is signed, instead of sign-extending it to
// 0xffe9.
bool SameIgnoringAsciiCase(std::u16string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char y) {
           return LowerAscii(x) == LowerAscii(static_cast<char16_t>(static_cast<unsigned char>(y)));
         });
}

}  // namespace

std::optional<ProtectionMode> ProtectionModeOf(std::string_view name) {
  if (name == "off") {
    return ProtectionMode::kOff;
  }
  if (name == "accept") {
    return ProtectionMode::kAccept;
  }
  if (name == "require") {
    return ProtectionMode::kRequire;
  }
  return std::nullopt;
}

const char* ProtectionModeName(ProtectionMode mode) {
  switch (mode) {
    case ProtectionMode::kOff:
      return "off";
    case ProtectionMode::kAccept:
      return "accept";
    case ProtectionMode::kRequire:
      return "require";
  }
  return "off";
}

ProtectionPairs ProtectionPairsOf(std::span<const uint8_t> nt_response) {
  ProtectionPairs found;
  const AvPairsEnd end =
      ForEachAvPair(nt_response, [&found](uint16_t id, std::span<const uint8_t> value) {
        // The first well-shaped pair wins: a later duplicate is ignored, and a value of the wrong
        // length leaves the field unset, as if the pair were absent.
        if (id == kAvChannelBindings && value.size() == 16 && !found.channel_bindings) {
          found.channel_bindings.emplace();
          std::copy(value.begin(), value.end(), found.channel_bindings->begin());
        } else if (id == kAvTargetName && value.size() >= 2 && value.size() % 2 == 0 &&
                   !found.target_name) {
          std::u16string name(value.size() / 2, u'\0');
          for (size_t i = 0; i < name.size(); ++i) {
            name[i] = static_cast<char16_t>(Load16(value, 2 * i));
          }
          found.target_name = std::move(name);
        }
        return true;
      });
  if (end != AvPairsEnd::kEol) {
    // Drops pairs already captured in found, so CheckProtection treats this response like one that
    // sent neither.
    return {};  // a pair past the end, or no MsvAvEOL: no pairs at all
  }
  found.ntlmv2 = true;
  return found;
}

std::optional<std::array<uint8_t, 16>> ChannelBindingsHash(std::span<const uint8_t> end_point) {
  // initiator_addrtype, initiator_address.length, acceptor_addrtype, acceptor_address.length
  // (all zero), application_data.length, application_data; each length 32-bit little-endian.
  std::vector<uint8_t> flat(16, 0);
  // strlen leaves out the terminating NUL, which must not be hashed. A 32-byte end_point gives 21
  // + 32 = 53, written below as 35 00 00 00.
  const size_t data_size = std::strlen(kEndPointPrefix) + end_point.size();
  for (int shift = 0; shift < 32; shift += 8) {
    flat.push_back(static_cast<uint8_t>((data_size >> shift) & 0xff));
  }
  flat.insert(flat.end(), kEndPointPrefix, kEndPointPrefix + std::strlen(kEndPointPrefix));
  flat.insert(flat.end(), end_point.begin(), end_point.end());
  std::array<uint8_t, 16> digest{};
  unsigned int size = 0;
  if (EVP_Digest(flat.data(), flat.size(), digest.data(), &size, EVP_md5(), nullptr) != 1 ||
      size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

bool ServiceNameMatches(std::u16string_view client, std::string_view configured) {
  if (SameIgnoringAsciiCase(client, configured)) {
    return true;
  }
  // HTTP/host:8443 against HTTP/host: the port is not part of the service's name here.
  const size_t slash = client.find(u'/');
  // For HTTP/host:8443 slash is 4 and colon is 9, so the port is 8443 and HTTP/host is compared. A
  // configured name with its own port never gets this far and has to match in full.
  const size_t colon = client.rfind(u':');
  if (slash == std::u16string_view::npos || colon == std::u16string_view::npos || colon < slash ||
      configured.find(':', configured.find('/')) != std::string_view::npos) {
    return false;
  }
  const std::u16string_view port = client.substr(colon + 1);
  // all_of is true for an empty range, so "HTTP/host:" needs the separate empty test to be
  // refused.
  if (port.empty() ||
      !std::all_of(port.begin(), port.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
    return false;
  }
  return SameIgnoringAsciiCase(client.substr(0, colon), configured);
}

namespace {

bool AllZero(const std::array<uint8_t, 16>& value) {
  return std::all_of(value.begin(), value.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

std::string DescribePairs(const ProtectionPairs& pairs,
                          const std::optional<std::array<uint8_t, 16>>& channel) {
  std::string line = "binding ";
  if (!pairs.channel_bindings) {
    // Zeros are recognised before channel is looked at, so they are logged as such even without
    // TLS.
    line += "none";
  } else if (AllZero(*pairs.channel_bindings)) {
    line += "zeros";
  } else if (!channel) {
    line += "sent";
  } else {
    line += CRYPTO_memcmp(pairs.channel_bindings->data(), channel->data(), channel->size()) == 0
                ? "matches"
                : "differs";
  }
  line += " target ";
  line += pairs.target_name ? QuoteForLog(Utf16ToUtf8(*pairs.target_name)) : std::string("none");
  return line;
}

std::string CheckProtection(const ProtectionSettings& settings,
                            const std::optional<std::array<uint8_t, 16>>& channel,
                            const ProtectionPairs& pairs) {
  // Without a channel even kRequire passes this step, but the target name is still checked below.
  if (settings.channel_binding != ProtectionMode::kOff && channel) {
    // An all-zero value counts as not sent: kAccept lets it pass and kRequire refuses it.
    const bool sent = pairs.channel_bindings && !AllZero(*pairs.channel_bindings);
    if (sent) {
      if (CRYPTO_memcmp(pairs.channel_bindings->data(), channel->data(), channel->size()) != 0) {
        return "channel binding does not match this server's certificate";
      }
    } else if (settings.channel_binding == ProtectionMode::kRequire) {
      return "no channel binding";
    }
  }
  if (settings.target_name != ProtectionMode::kOff) {
    if (pairs.target_name) {
      // With no service names configured this is false, so any target name sent is refused unless
      // the mode is kOff.
      const bool known = std::any_of(settings.service_names.begin(), settings.service_names.end(),
                                     [&pairs](const std::string& name) {
                                       return ServiceNameMatches(*pairs.target_name, name);
                                     });
      if (!known) {
        return "target name " + Utf16ToUtf8(*pairs.target_name) +
               " is not a service name of this server";
      }
    } else if (settings.target_name == ProtectionMode::kRequire) {
      return "no target name";
    }
  }
  return "";
}

}  // namespace host::ntlmssp
