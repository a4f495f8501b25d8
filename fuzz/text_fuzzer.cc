// libFuzzer target over the text converters on arbitrary bytes. Every buffer is allocated with
// exactly the room text.h documents, so AddressSanitizer sees any byte read or written outside it.
// It aborts unless the results keep the documented shape and UTF-16 -> UTF-8 -> UTF-16 gives
// back every unit before the first zero unit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "text/text.h"

namespace {

[[noreturn]] void Violation(const char* what) {
  std::fprintf(stderr, "text invariant violated: %s\n", what);
  std::abort();
}

void Require(bool ok, const char* what) {
  if (!ok) {
    Violation(what);
  }
}

// An exactly sized heap copy, so that ASan guards both ends.
std::unique_ptr<uint8_t[]> Exact(const uint8_t* data, size_t size, size_t room) {
  auto p = std::make_unique<uint8_t[]>(room);
  if (size != 0) {
    std::memcpy(p.get(), data, size);
  }
  return p;
}

uint16_t UnitAt(const uint8_t* p, size_t i) {
  return static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
}

// UTF-16 (units before the first zero unit) -> UTF-8 through both encoders -> UTF-16.
void RoundTrip(const uint8_t* data, size_t size, size_t dst_room) {
  const size_t units_in = size / 2;
  size_t units = 0;
  while (units < units_in && UnitAt(data, units) != 0) {
    ++units;
  }
  // The zero-ended form for ConvertUnicodeToUTF8String: the units and a zero unit.
  auto src = Exact(data, units * 2, units * 2 + 2);
  auto utf8 = std::make_unique<uint8_t[]>(units * 3 + 1);
  const int32_t n = ConvertUnicodeToUTF8String(src.get(), utf8.get());
  Require(n >= 0 && static_cast<size_t>(n) <= units * 3, "UTF-8 length out of range");
  Require(utf8[static_cast<size_t>(n)] == 0, "UTF-8 not zero-ended");
  Require(std::memchr(utf8.get(), 0, static_cast<size_t>(n)) == nullptr, "zero byte inside");

  size_t expected = 0;
  for (size_t i = 0; i < units; ++i) {
    uint8_t one[3];
    const int32_t k = ConvertUnicodeToUTF8Char(UnitAt(src.get(), i), one);
    Require(k >= 1 && k <= 3, "unit form length");
    Require(std::memcmp(one, utf8.get() + expected, static_cast<size_t>(k)) == 0, "unit form");
    expected += static_cast<size_t>(k);
  }
  Require(expected == static_cast<size_t>(n), "string form is not the unit forms");

  // The bounded encoder over the raw bytes (no zero unit needed) into a buffer of dst_room.
  auto raw = Exact(data, size, size);
  auto bounded = std::make_unique<uint8_t[]>(dst_room);
  const int32_t b = ConvertUnicodeToUTF8StringBounded(std::span<const uint8_t>(raw.get(), size),
                                                      std::span<uint8_t>(bounded.get(), dst_room));
  if (static_cast<size_t>(n) <= dst_room) {
    Require(b == n, "bounded length differs");
    Require(std::memcmp(bounded.get(), utf8.get(), static_cast<size_t>(n)) == 0,
            "bounded bytes differ");
    if (static_cast<size_t>(n) < dst_room) {
      Require(bounded[static_cast<size_t>(n)] == 0, "bounded form not zero-ended");
    }
  } else {
    Require(b == kUtf8DoesNotFit, "a form that does not fit is not refused");
  }

  // Back to UTF-16: the same units.
  auto back = std::make_unique<uint8_t[]>(static_cast<size_t>(n) * 2 + 2);
  const int32_t m = ConvertUTF8ToUnicodeString(utf8.get(), back.get());
  Require(m == static_cast<int32_t>(units * 2), "round trip length");
  Require(std::memcmp(back.get(), src.get(), units * 2) == 0, "round trip units");
  Require(back[units * 2] == 0 && back[units * 2 + 1] == 0, "round trip not zero-ended");
}

// UTF-8 bytes (zero-ended) -> UTF-16 -> UTF-8 -> UTF-16 is stable up to the first zero unit.
void Decode(const uint8_t* data, size_t size) {
  size_t len = 0;
  while (len < size && data[len] != 0) {
    ++len;
  }
  auto src = Exact(data, len, len + 1);
  // The cursor decoder moves at most 3 bytes and never past the zero byte.
  for (const uint8_t* cursor = src.get(); *cursor != 0;) {
    const uint8_t* before = cursor;
    const int32_t v = GetNextUnicodeCharFromUTF8String(&cursor);
    Require(v >= 0 && v <= 0xFFFF, "decoded value out of range");
    if (cursor == before) {
      break;
    }
    Require(cursor - before <= 3 && cursor <= src.get() + len, "cursor moved too far");
  }
  auto utf16 = std::make_unique<uint8_t[]>(len * 2 + 2);
  const int32_t n = ConvertUTF8ToUnicodeString(src.get(), utf16.get());
  Require(n >= 0 && n % 2 == 0 && static_cast<size_t>(n) <= len * 2, "UTF-16 length");
  Require(utf16[static_cast<size_t>(n)] == 0 && utf16[static_cast<size_t>(n) + 1] == 0,
          "UTF-16 not zero-ended");
  size_t units = 0;
  while (units < static_cast<size_t>(n) / 2 && UnitAt(utf16.get(), units) != 0) {
    ++units;
  }
  auto utf8 = std::make_unique<uint8_t[]>(units * 3 + 1);
  const int32_t m = ConvertUnicodeToUTF8String(utf16.get(), utf8.get());
  auto again = std::make_unique<uint8_t[]>(static_cast<size_t>(m) * 2 + 2);
  const int32_t k = ConvertUTF8ToUnicodeString(utf8.get(), again.get());
  Require(k == static_cast<int32_t>(units * 2), "re-decoded length");
  Require(std::memcmp(again.get(), utf16.get(), units * 2) == 0, "re-decoded units");

  // Byte-wise upper-casing keeps the length and, in the C locale, changes only a-z.
  auto upper = Exact(src.get(), len + 1, len + 1);
  Require(UpcaseUTFString(upper.get()) == upper.get(), "UpcaseUTFString result");
  for (size_t i = 0; i <= len; ++i) {
    const uint8_t c = src[i];
    const uint8_t want = (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c;
    Require(upper[i] == want, "upper-cased byte");
  }
}

// UpcaseUnicodeString with any length, negative and odd included.
void UpcaseUnits(const uint8_t* data, size_t size, int32_t byte_length) {
  const size_t count = byte_length > 0 ? static_cast<size_t>(byte_length) / 2 : 0;
  if (count * 2 > size) {
    return;
  }
  auto src = Exact(data, count * 2, count * 2 + (byte_length > 0 ? byte_length % 2 : 0));
  auto dst = std::make_unique<uint8_t[]>(count * 2 + 4);
  std::memset(dst.get(), 0x77, count * 2 + 4);
  Require(UpcaseUnicodeString(dst.get(), src.get(), byte_length) == 0, "UpcaseUnicodeString");
  for (size_t i = 0; i < count; ++i) {
    Require(UnitAt(dst.get(), i) == LB_unitoupper(UnitAt(src.get(), i)), "upper-cased unit");
  }
  for (size_t i = count * 2; i < count * 2 + 4; ++i) {
    Require(dst[i] == 0, "the two zero units");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) {
    return 0;
  }
  const size_t dst_room = static_cast<size_t>(data[0] | (data[1] << 8)) % 1600;
  const int32_t byte_length = static_cast<int8_t>(data[2]) * 8 + static_cast<int32_t>(size % 8);
  data += 3;
  size -= 3;
  RoundTrip(data, size, dst_room);
  Decode(data, size);
  UpcaseUnits(data, size, byte_length);
  return 0;
}
