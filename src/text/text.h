// UTF-8/UTF-16 conversion and case folding of passwords and names. UTF-16 is read and written
// byte by byte, low byte first, so no buffer needs any alignment. Only the 1-, 2- and 3-byte
// UTF-8 forms exist here: each unit of a surrogate pair is encoded on its own.
#ifndef VESKAR_SRC_TEXT_TEXT_H_
#define VESKAR_SRC_TEXT_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <span>

// ConvertUnicodeToUTF8Char writes the UTF-8 form of `unit` (1, 2 or 3 bytes, no terminator) to
// `out` and returns its length.
int32_t ConvertUnicodeToUTF8Char(uint16_t unit, uint8_t* out);

// ConvertUnicodeToUTF8String converts the zero-ended UTF-16 string `src` into `dst`, ends it with
// a zero byte and returns the number of bytes before it. `dst` needs 3 bytes per unit plus 1.
int32_t ConvertUnicodeToUTF8String(const uint8_t* src, uint8_t* dst);

// Result of ConvertUnicodeToUTF8StringBounded when the UTF-8 form does not fit `dst`.
inline constexpr int32_t kUtf8DoesNotFit = -1;

// ConvertUnicodeToUTF8StringBounded converts like ConvertUnicodeToUTF8String, reading no unit
// outside `src` and writing nothing outside `dst`. The string ends at its first zero unit or at
// the end of `src`. It returns the UTF-8 length, with a zero byte after it when there is room; a
// form of exactly dst.size() bytes fills `dst`. If the form is longer than `dst`, it returns
// kUtf8DoesNotFit; `dst` then holds the part converted so far.
int32_t ConvertUnicodeToUTF8StringBounded(std::span<const uint8_t> src, std::span<uint8_t> dst);

// GetNextUnicodeCharFromUTF8String decodes the UTF-8 form at `*cursor` and moves the cursor past
// it. Where nothing decodes it returns 0 and leaves the cursor where it was.
int32_t GetNextUnicodeCharFromUTF8String(const uint8_t** cursor);

// ConvertUTF8ToUnicodeString converts the zero-ended UTF-8 string `src` into `dst`, ends it with
// a zero unit and returns the number of bytes before it. It stops at the first position that does
// not decode. `dst` needs 2 bytes per input byte plus 2.
int32_t ConvertUTF8ToUnicodeString(const uint8_t* src, uint8_t* dst);

// UpcaseUTFString upper-cases each byte of the zero-ended string `s` in place with toupper, in
// the process's locale, and returns `s`.
uint8_t* UpcaseUTFString(uint8_t* s);

// LB_unitoupper is towupper of `unit` in the process's locale, cut to 16 bits.
uint16_t LB_unitoupper(uint16_t unit);

// UpcaseUnicodeString writes to `dst` the byteLength / 2 units of `src`, each through
// LB_unitoupper, followed by two zero units. `dst` needs that many units plus 4 bytes. Returns 0.
int32_t UpcaseUnicodeString(uint8_t* dst, const uint8_t* src, int32_t byteLength);

#endif  // VESKAR_SRC_TEXT_TEXT_H_
