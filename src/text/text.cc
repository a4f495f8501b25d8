#include "text/text.h"

#include <cctype>
#include <cstring>
#include <cwctype>

namespace {

// Utf8FormLength is the length of the UTF-8 form of `unit`: 1, 2 or 3 bytes. Every unit has one,
// surrogates included.
constexpr int32_t Utf8FormLength(uint16_t unit) {
  if ((unit & 0xFF80u) == 0) {
    return 1;
  }
  if ((unit & 0xF800u) == 0) {
    return 2;
  }
  return 3;
}

// UnitAt reads the UTF-16LE unit that starts at `p`.
inline uint16_t UnitAt(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

int32_t ConvertUnicodeToUTF8Char(uint16_t unit, uint8_t* out) {
  const int32_t length = Utf8FormLength(unit);
  switch (length) {
    case 1:
      out[0] = static_cast<uint8_t>(unit);
      break;
    case 2:
      out[0] = static_cast<uint8_t>(0xC0u | (unit >> 6));
      out[1] = static_cast<uint8_t>(0x80u | (unit & 0x3Fu));
      break;
    default:
      out[0] = static_cast<uint8_t>(0xE0u | (unit >> 12));
      out[1] = static_cast<uint8_t>(0x80u | ((unit >> 6) & 0x3Fu));
      out[2] = static_cast<uint8_t>(0x80u | (unit & 0x3Fu));
      break;
  }
  return length;
}

int32_t ConvertUnicodeToUTF8String(const uint8_t* src, uint8_t* dst) {
  int32_t written = 0;
  // Only a zero unit ends the string; a zero byte in one half of a unit does not.
  for (; src[0] != 0 || src[1] != 0; src += 2) {
    written += ConvertUnicodeToUTF8Char(UnitAt(src), dst + written);
  }
  dst[written] = 0;
  return written;
}

int32_t ConvertUnicodeToUTF8StringBounded(std::span<const uint8_t> src, std::span<uint8_t> dst) {
  size_t written = 0;
  // A trailing odd byte of `src` is no unit and is never read.
  for (size_t at = 0; at + 1 < src.size(); at += 2) {
    const uint16_t unit = UnitAt(src.data() + at);
    if (unit == 0) {
      break;
    }
    const size_t length = static_cast<size_t>(Utf8FormLength(unit));
    if (length > dst.size() - written) {
      return kUtf8DoesNotFit;
    }
    written += static_cast<size_t>(ConvertUnicodeToUTF8Char(unit, dst.data() + written));
  }
  if (written < dst.size()) {
    dst[written] = 0;
  }
  return static_cast<int32_t>(written);
}

int32_t GetNextUnicodeCharFromUTF8String(const uint8_t** cursor) {
  const uint8_t* p = *cursor;
  const uint32_t c = p[0];
  if (c < 0x80u) {
    *cursor = p + 1;
    return static_cast<int32_t>(c);
  }
  // The bytes after a lead byte are only tested for being nonzero, and each is read only when
  // the one before it is nonzero, so nothing past the terminating zero is ever read.
  if ((c & 0xE0u) == 0xC0u && p[1] != 0) {
    *cursor = p + 2;
    return static_cast<int32_t>(((c & 0x1Fu) << 6) | (p[1] & 0x3Fu));
  }
  if ((c & 0xF0u) == 0xE0u && p[1] != 0 && p[2] != 0) {
    *cursor = p + 3;
    return static_cast<int32_t>(((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu));
  }
  return 0;
}

int32_t ConvertUTF8ToUnicodeString(const uint8_t* src, uint8_t* dst) {
  int32_t written = 0;
  const uint8_t* cursor = src;
  while (*cursor != 0) {
    const uint8_t* before = cursor;
    const int32_t value = GetNextUnicodeCharFromUTF8String(&cursor);
    if (cursor == before) {
      break;  // Nothing decodes here: the string ends with the units so far.
    }
    dst[written] = static_cast<uint8_t>(value);
    dst[written + 1] = static_cast<uint8_t>(value >> 8);
    written += 2;
  }
  dst[written] = 0;
  dst[written + 1] = 0;
  return written;
}

uint8_t* UpcaseUTFString(uint8_t* s) {
  const size_t n = strlen(reinterpret_cast<const char*>(s));
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<uint8_t>(toupper(s[i]));
  }
  s[n] = 0;
  return s;
}

uint16_t LB_unitoupper(uint16_t unit) {
  return static_cast<uint16_t>(towupper(static_cast<wint_t>(unit)));
}

int32_t UpcaseUnicodeString(uint8_t* dst, const uint8_t* src, int32_t byteLength) {
  const int32_t count = byteLength > 0 ? byteLength / 2 : 0;
  for (int32_t i = 0; i < count; ++i) {
    const uint16_t upper = LB_unitoupper(UnitAt(src + 2 * i));
    dst[2 * i] = static_cast<uint8_t>(upper);
    dst[2 * i + 1] = static_cast<uint8_t>(upper >> 8);
  }
  std::memset(dst + 2 * count, 0, 4);
  return 0;
}
