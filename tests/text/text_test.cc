// UTF-8/UTF-16 conversion and case folding. Expected encodings are the standard UTF-8 forms of
// each unit (RFC 3629), with every surrogate unit taking the 3-byte form on its own.
#include "text/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Le turns units into UTF-16LE bytes, without a terminator.
Bytes Le(const std::vector<uint16_t>& units) {
  return testing_support::Utf16Le(std::u16string(units.begin(), units.end()));
}

using testing_support::Hex;

constexpr uint8_t kFill = 0xAB;

// One unit string and its UTF-8 form; each converts to the other.
struct RoundTripCase {
  const char* name;
  std::vector<uint16_t> units;
  std::string utf8;
};

const RoundTripCase kRoundTrips[] = {
    {"ascii", {0x0041}, "\x41"},
    {"latin_e_acute", {0x00E9}, "\xC3\xA9"},
    {"last_two_byte", {0x07FF}, "\xDF\xBF"},
    {"first_three_byte", {0x0800}, "\xE0\xA0\x80"},
    {"euro", {0x20AC}, "\xE2\x82\xAC"},
    {"last_unit", {0xFFFF}, "\xEF\xBF\xBF"},
    {"surrogate_pair", {0xD83D, 0xDE00}, "\xED\xA0\xBD\xED\xB8\x80"},
    {"zero_low_byte", {0x4100}, "\xE4\x84\x80"},
    {"mixed",
     {0x0061, 0x00E9, 0x20AC, 0x0031},
     "a\xC3\xA9\xE2\x82\xAC"
     "1"},
    {"empty", {}, ""},
};

TEST(TextRoundTrip, UnicodeToUtf8) {
  for (const RoundTripCase& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    Bytes src = Le(c.units);
    src.push_back(0);
    src.push_back(0);
    Bytes dst(3 * c.units.size() + 8, kFill);
    const int32_t n = ConvertUnicodeToUTF8String(src.data(), dst.data());
    ASSERT_EQ(n, static_cast<int32_t>(c.utf8.size()));
    Bytes want = B(c.utf8);
    want.push_back(0);
    want.resize(dst.size(), kFill);
    EXPECT_EQ(Hex(dst), Hex(want));
  }
}

// ExpectUtf8ToUnicode converts the zero-ended `utf8` and expects exactly `units`, then the zero
// unit, with every byte after it untouched.
void ExpectUtf8ToUnicode(const std::string& utf8, const std::vector<uint16_t>& units) {
  Bytes src = B(utf8);
  src.push_back(0);
  Bytes dst(2 * src.size() + 8, kFill);
  const int32_t n = ConvertUTF8ToUnicodeString(src.data(), dst.data());
  ASSERT_EQ(n, static_cast<int32_t>(2 * units.size()));
  Bytes want = Le(units);
  want.push_back(0);
  want.push_back(0);
  want.resize(dst.size(), kFill);
  EXPECT_EQ(Hex(dst), Hex(want));
}

TEST(TextRoundTrip, Utf8ToUnicode) {
  for (const RoundTripCase& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    ExpectUtf8ToUnicode(c.utf8, c.units);
  }
}

TEST(TextRoundTrip, SingleUnitMatchesStringForm) {
  for (const RoundTripCase& c : kRoundTrips) {
    if (c.units.size() != 1) {
      continue;
    }
    SCOPED_TRACE(c.name);
    Bytes out(4, kFill);
    const int32_t n = ConvertUnicodeToUTF8Char(c.units[0], out.data());
    ASSERT_EQ(n, static_cast<int32_t>(c.utf8.size()));
    Bytes want = B(c.utf8);
    want.resize(4, kFill);  // no terminator
    EXPECT_EQ(Hex(out), Hex(want));
  }
}

// UTF-8 input that is not a plain round trip: the decoder's stop rules and lax forms.
struct DecodeStringCase {
  const char* name;
  std::string utf8;
  std::vector<uint16_t> units;
};

const DecodeStringCase kDecodeStrings[] = {
    {"continuations_only_tested_nonzero", "\xE3\x41\x42", {0x3042}},
    {"two_byte_cut_by_end", "\xC3", {}},
    {"lone_continuation", "\x80", {}},
    {"four_byte_form", "\xF0\x9F\x98\x80", {}},
    {"units_before_stop_remain",
     "ab\x80"
     "cd",
     {0x0061, 0x0062}},
    {"three_byte_cut_by_end", "x\xE2\x82", {0x0078}},
    {"overlong_zero_goes_on", "\xC0\x80\x41", {0x0000, 0x0041}},
};

TEST(TextDecode, StringStopsAndLaxForms) {
  for (const DecodeStringCase& c : kDecodeStrings) {
    SCOPED_TRACE(c.name);
    ExpectUtf8ToUnicode(c.utf8, c.units);
  }
}

// One form at the cursor: the value and how far the cursor moves.
struct DecodeCase {
  const char* name;
  std::string in;
  int32_t value;
  ptrdiff_t advance;
};

const DecodeCase kDecodeCases[] = {
    {"ascii", "A", 0x41, 1},
    {"terminator", "", 0, 1},
    {"two_byte", "\xC3\xA9", 0xE9, 2},
    {"three_byte", "\xE2\x82\xAC", 0x20AC, 3},
    {"surrogate_value", "\xED\xA0\xBD", 0xD83D, 3},
    {"overlong_zero", "\xC0\x80", 0, 2},
    {"continuation_lead", "\xBF", 0, 0},
    {"four_byte_lead", "\xF0\x9F\x98\x80", 0, 0},
    {"ff_lead", "\xFF\x80\x80", 0, 0},
    {"two_byte_cut_short", "\xC3", 0, 0},
    {"three_byte_cut_after_lead", "\xE2", 0, 0},
    {"three_byte_cut_short", "\xE2\x82", 0, 0},
};

TEST(TextDecode, OneFormMovesCursor) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    // An exact-size heap copy: a read past the terminating zero is a sanitizer error.
    std::vector<uint8_t> bytes(c.in.begin(), c.in.end());
    bytes.push_back(0);
    const uint8_t* cursor = bytes.data();
    EXPECT_EQ(GetNextUnicodeCharFromUTF8String(&cursor), c.value);
    EXPECT_EQ(cursor - bytes.data(), c.advance);
  }
}

TEST(TextUpcase, BytesInCLocale) {
  uint8_t ascii[] = {'a', 'b', 'c', '1', 0, 'z'};
  EXPECT_EQ(UpcaseUTFString(ascii), ascii);
  const uint8_t ascii_want[] = {'A', 'B', 'C', '1', 0, 'z'};  // stops at the first zero
  EXPECT_EQ(Hex(Bytes(ascii, ascii + 6)), Hex(Bytes(ascii_want, ascii_want + 6)));

  uint8_t accented[] = {0xC3, 0xA9, 'q', 0};
  UpcaseUTFString(accented);
  const uint8_t accented_want[] = {0xC3, 0xA9, 'Q', 0};
  EXPECT_EQ(Hex(Bytes(accented, accented + 4)), Hex(Bytes(accented_want, accented_want + 4)));
}

TEST(TextUpcase, UnitInCLocale) {
  EXPECT_EQ(LB_unitoupper(u'a'), u'A');
  EXPECT_EQ(LB_unitoupper(u'Z'), u'Z');
  EXPECT_EQ(LB_unitoupper(u'1'), u'1');
}

struct UpcaseUnitsCase {
  const char* name;
  int32_t byte_length;
  Bytes want;  // the first 10 bytes of dst; the rest stay as filled
};

TEST(TextUpcase, CountedUnits) {
  // "ab" then a zero unit then "c": the zero unit inside the count stays zero.
  const Bytes src = Le({u'a', u'b', 0x0000, u'c', u'd'});
  const UpcaseUnitsCase cases[] = {
      {"five_bytes_two_units", 5, {'A', 0, 'B', 0, 0, 0, 0, 0, kFill, kFill}},
      {"zero_length", 0, {0, 0, 0, 0, kFill, kFill, kFill, kFill, kFill, kFill}},
      {"negative_length", -6, {0, 0, 0, 0, kFill, kFill, kFill, kFill, kFill, kFill}},
      {"zero_unit_inside_count", 8, {'A', 0, 'B', 0, 0, 0, 'C', 0, 0, 0}},
  };
  for (const UpcaseUnitsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes dst(16, kFill);
    EXPECT_EQ(UpcaseUnicodeString(dst.data(), src.data(), c.byte_length), 0);
    Bytes want = c.want;
    if (c.byte_length == 8) {
      want.insert(want.end(), {0, 0});  // units 4 and 5 are the two zero units
    }
    want.resize(dst.size(), kFill);
    EXPECT_EQ(Hex(dst), Hex(want));
  }
}

// The bounded converter at the edges of its output: `room` bytes, followed by guard bytes that
// must stay as filled. Units follow the source span, which has no terminator of its own.
struct BoundedCase {
  const char* name;
  std::vector<uint16_t> units;
  size_t room;
  int32_t result;
  std::string written;  // the bytes written inside the room, terminator included
};

const BoundedCase kBoundedCases[] = {
    {"fits_with_terminator", {u'a', u'b'}, 3, 2, std::string("ab\0", 3)},
    {"exact_fit_no_terminator", {u'a', u'b', u'c'}, 3, 3, "abc"},
    {"one_over", {u'a', u'b', u'c', u'd'}, 3, kUtf8DoesNotFit, "abc"},
    {"three_byte_exact_fit", {0x20AC, 0x20AC}, 6, 6, "\xE2\x82\xAC\xE2\x82\xAC"},
    {"three_byte_one_over", {0x20AC, 0x20AC}, 5, kUtf8DoesNotFit, "\xE2\x82\xAC"},
    {"two_byte_one_over", {0x00E9}, 1, kUtf8DoesNotFit, ""},
    {"empty_into_nothing", {}, 0, 0, ""},
    {"empty", {}, 2, 0, std::string("\0", 1)},
    {"ends_at_zero_unit", {u'a', 0x0000, u'b'}, 4, 1, std::string("a\0", 2)},
};

TEST(TextBounded, EdgesOfTheOutput) {
  for (const BoundedCase& c : kBoundedCases) {
    SCOPED_TRACE(c.name);
    const Bytes src = Le(c.units);  // exact size: no terminator, the span's end stops it
    constexpr size_t kGuard = 8;
    Bytes dst(c.room + kGuard, kFill);
    const int32_t n = ConvertUnicodeToUTF8StringBounded(
        std::span<const uint8_t>(src.data(), src.size()), std::span<uint8_t>(dst.data(), c.room));
    EXPECT_EQ(n, c.result);
    Bytes want = B(c.written);
    want.resize(dst.size(), kFill);
    EXPECT_EQ(Hex(dst), Hex(want));
  }
}

TEST(TextBounded, OddTrailingByteIsNoUnit) {
  const Bytes src = {'a', 0, 'b'};  // one unit and half of another
  Bytes dst(4, kFill);
  EXPECT_EQ(ConvertUnicodeToUTF8StringBounded(src, dst), 1);
  EXPECT_EQ(Hex(dst), Hex(Bytes{'a', 0, kFill, kFill}));
}

TEST(TextBounded, AgreesWithUnboundedWhenRoomIsAmple) {
  for (const RoundTripCase& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    Bytes src = Le(c.units);
    src.push_back(0);
    src.push_back(0);
    Bytes dst(3 * c.units.size() + 1, kFill);
    EXPECT_EQ(ConvertUnicodeToUTF8StringBounded(src, dst), static_cast<int32_t>(c.utf8.size()));
    Bytes want = B(c.utf8);
    want.push_back(0);
    want.resize(dst.size(), kFill);
    EXPECT_EQ(Hex(dst), Hex(want));
  }
}

}  // namespace
