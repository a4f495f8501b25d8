/*
 * Converts and checks text by fixed numeric ranges, so the locale plays no part, and maps result
 * codes to constant wording. The UTF-8 decoder refuses bad input as a whole, whereas the encoder
 * substitutes for it, so malformed UTF-16 does not survive a round trip. The hexadecimal parser
 * relies on HexDigit's -1 to spot bad characters. TextOfResult hands out references to constant
 * rows, which stay valid for the life of the program.
 */
#include "base/text.h"

#include "result_codes.h"

namespace host {

std::optional<std::u16string> Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());  // never fewer bytes than units: the text is never moved
  size_t i = 0;
  while (i < utf8.size()) {
    const auto b0 = static_cast<uint8_t>(utf8[i]);
    uint32_t cp = 0;
    size_t n = 0;
    // The lead byte fixes the length n and supplies the top bits. 0x80 to 0xbf are continuation
    // bytes, 0xc0 and 0xc1 could only start overlong forms, and 0xf5 and above would exceed
    // U+10FFFF, so these end in the refusing branch.
    if (b0 < 0x80) {
      cp = b0;
      n = 1;
    } else if (b0 >= 0xc2 && b0 < 0xe0) {
      cp = b0 & 0x1fU;
      n = 2;
    } else if (b0 >= 0xe0 && b0 < 0xf0) {
      cp = b0 & 0x0fU;
      n = 3;
    } else if (b0 >= 0xf0 && b0 < 0xf5) {
      cp = b0 & 0x07U;
      n = 4;
    } else {
      return std::nullopt;
    }
    // A sequence cut off by the end of the text is refused here, before the loop would read past
    // it.
    if (i + n > utf8.size()) {
      return std::nullopt;
    }
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<uint8_t>(utf8[i + k]);
      if ((b & 0xc0U) != 0x80) {
        return std::nullopt;
      }
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20ac.
      cp = (cp << 6) | (b & 0x3fU);
    }
    // Two-byte forms need no test, as a lead byte of 0xc2 or more already gives at least 0x80.
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp < 0xe000)) {
      return std::nullopt;
    }
    if (cp >= 0x10000) {
      // Leaves 20 bits, split ten and ten over a surrogate pair: U+1F600 becomes 0xf600, then
      // 0xd83d 0xde00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xd800 + (cp >> 10));
      out += static_cast<char16_t>(0xdc00 + (cp & 0x3ffU));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += n;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t c = units[i];
    // The bound on i + 1 comes before the look ahead, so a high surrogate at the very end falls to
    // the replacement branch, as does a low one with no high before it.
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
        units[i + 1] <= 0xdfff) {
      c = 0x10000 + ((c - 0xd800) << 10) + (units[i + 1] - 0xdc00u);
      ++i;
    } else if (c >= 0xd800 && c <= 0xdfff) {
      c = 0xfffd;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    // Only a to z are folded, so pairs such as '[' and '{', which also lie 32 apart, stay
    // different.
    x = x >= 'a' && x <= 'z' ? static_cast<char>(x - 32) : x;
    y = y >= 'a' && y <= 'z' ? static_cast<char>(y - 32) : y;
    if (x != y) {
      return false;
    }
  }
  return true;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string QuoteForLog(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // as unsigned they are copied unchanged, which keeps UTF-8 text readable.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      // A line feed comes out as \x0a, so quoted text stays on one log line.
      out += kHex[u >> 4];
      out += kHex[u & 0x0f];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

namespace {

constexpr char kLogonFailure[] = "Logon failure (0xc000006d)";
constexpr char kNtLogonFailure[] = "NT_STATUS_LOGON_FAILURE";

// Even kOk carries the logon failure texts, because the last two columns are worded for a login
// that was refused.
constexpr ResultText kResultTexts[] = {
    {kOk, "password hash computed", kNtLogonFailure, kLogonFailure},
    {kWrongPassword, "wrong password: no response matched", kNtLogonFailure, kLogonFailure},
    {kPasswordPassThroughStored, "the framework's password call answered 223", kNtLogonFailure,
     kLogonFailure},
    {kErrPasswordExpired, "password expired, no grace login left", "NT_STATUS_PASSWORD_EXPIRED",
     "Password expired (0xc0000071)"},
    {kFrameworkPasswordMustChange, "password expired or must be changed (framework)",
     "NT_STATUS_PASSWORD_MUST_CHANGE", "Password must change (0xc0000224)"},
    {kFrameworkPasswordsOff, "the framework's password feature is switched off", kNtLogonFailure,
     kLogonFailure},
    {kFrameworkPasswordsOffToo, "the framework's password feature is switched off", kNtLogonFailure,
     kLogonFailure},
    {kErrBadLength, "password too long for the method's buffer", kNtLogonFailure, kLogonFailure},
    {kErrDigestLength, "a digest or DES block failed", kNtLogonFailure, kLogonFailure},
    {kErrDesLength, "a digest or DES block failed", kNtLogonFailure, kLogonFailure},
};

// The code field is 0 whatever code was looked up, so a caller that prints the number must use its
// own.
constexpr ResultText kPassedThrough = {
    0, "code passed through from the framework or the crypto service", kNtLogonFailure,
    kLogonFailure};

}  // namespace

const ResultText& TextOfResult(int32_t code) {
  for (const ResultText& row : kResultTexts) {
    if (row.code == code) {
      return row;
    }
  }
  return kPassedThrough;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool ParseHexExact(std::string_view text, std::span<uint8_t> out) {
  // Checking the length first keeps the index 2 * i + 1 within text and rules out an odd number of
  // digits; empty text fits an empty out.
  if (text.size() != out.size() * 2) {
    return false;
  }
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigit(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    // On a bad digit the bytes parsed before it are already in out, so its contents count only
    // when the result is true.
    if (hi < 0 || lo < 0) {
      return false;
    }
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return true;
}

std::string UpperHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0fU];
  }
  return out;
}

}  // namespace host
