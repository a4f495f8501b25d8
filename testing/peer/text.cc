// UTF-8 decoding, UTF-16LE encoding, upper-casing and hexadecimal for the client.
#include <cwctype>

#include "ntlm_client.h"

namespace ntlm_client {
namespace {

bool IsContinuation(uint8_t byte) {
  return (byte & 0xc0) == 0x80;
}

// DecodeOne decodes the sequence at `s[0..]`; it returns its length and sets `code`, or returns 0
// when the bytes are no valid UTF-8 sequence (truncated, overlong, a surrogate, above U+10FFFF).
size_t DecodeOne(std::string_view s, char32_t& code) {
  // The caller must pass at least one byte; the loop in Utf8ToUtf16 guarantees it.
  const auto b0 = static_cast<uint8_t>(s[0]);
  size_t length;
  // The smallest code point that needs this length. It exposes overlong forms: C0 80 decodes to 0,
  // which is below 0x80, and is rejected.
  char32_t min;
  if (b0 < 0x80) {
    code = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    length = 2;
    min = 0x80;
    code = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    length = 3;
    min = 0x800;
    code = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    length = 4;
    min = 0x10000;
    code = b0 & 0x07;
  } else {
    return 0;
  }
  // Must precede the loop, which reads up to s[length - 1].
  if (s.size() < length) {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (!IsContinuation(b)) {
      return 0;
    }
    // Each continuation byte adds six bits: C3 A4 starts with 3 and becomes (3 << 6) | 0x24 =
    // 0xE4.
    code = (code << 6) | (b & 0x3f);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
    return 0;
  }
  return length;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  while (!utf8.empty()) {
    char32_t code = 0;
    size_t length = DecodeOne(utf8, code);
    // Only one byte is skipped after a failure, so decoding resumes at the next one: a truncated
    // E2 82 gives two U+FFFD. The assignment also discards any partial value DecodeOne left in
    // `code`.
    if (length == 0) {
      code = 0xfffd;
      length = 1;
    }
    if (code >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits 0x3D give D83D and whose lower ten bits 0x200
      // give DE00.
      const char32_t v = code - 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (v & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
    utf8.remove_prefix(length);
  }
  return out;
}

Bytes Utf16Le(std::u16string_view units) {
  Bytes out;
  out.reserve(units.size() * 2);
  for (char16_t unit : units) {
    // Splitting the unit by arithmetic keeps the output independent of the host's byte order.
    out.push_back(static_cast<uint8_t>(unit & 0xff));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return out;
}

char16_t TowupperUnit(char16_t unit) {
  return static_cast<char16_t>(std::towupper(static_cast<std::wint_t>(unit)) & 0xffff);
}

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<Bytes> FromHex(std::string_view text) {
  Bytes out;
  // Holds the first digit of a pair, or -1 between pairs. Blanks do not reset it, so "4 1" parses
  // as the single byte 0x41.
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else {
      return std::nullopt;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  // A digit still waiting for its partner means an odd count.
  if (high >= 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace ntlm_client
