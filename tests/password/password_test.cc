// Password retrieval through the framework stand-in: every framework answer gives one code, one
// buffer content and one exact run of trace lines, and no copy of the password outlives the call.
#include "password/password.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework.h"
#include "support/bytes.h"

namespace {

using framework::Call;
using framework::CallKind;
using framework::PasswordAnswer;
using framework::Session;

// Runs one table of framework answers through both GetPassword and GetTesselPasswordWith. Cases
// builds the table; each row scripts an answer and states the code, buffer bytes and trace lines
// to expect. Both entry points share the row's code and buffer, but the lines are split in two,
// since GetPassword adds its own after those of the fetch. A fresh Session for each row supplies
// the answer and records calls and traces. The second test also hands in the working storage, so
// it can look at what is left there afterwards.
constexpr uint8_t kFill = 0xAB;      // caller buffers: bytes that must stay unwritten
// Non-zero, so that storage that was wiped can be told from storage that was not touched, and
// different from kFill.
constexpr uint8_t kWorkFill = 0x5A;  // working storage before the call
// Extra bytes placed behind the stated capacity, where a write past the end shows up as a lost
// fill byte.
constexpr size_t kGuard = 16;

// The defaults describe a plain success: result 0, no flags, no reported length set. Setting
// reported makes the framework claim a length that differs from the units it supplies, as the cut,
// padded and over-long cases need.
PasswordAnswer Answer(std::vector<uint16_t> units, int32_t result = 0, uint32_t flags = 0,
                      int32_t grace_logins = 0, std::optional<uint32_t> reported = std::nullopt) {
  PasswordAnswer a;
  a.units = std::move(units);
  a.result = result;
  a.flags = flags;
  a.grace_logins = grace_logins;
  a.reported_length = reported;
  a.other_info = 0xFFFFFFFF;  // never looked at
  return a;
}

// Widens each char to one unit. Text must be ASCII, because a negative char would become a unit
// such as 0xFFE9; other characters are given as numbers.
std::vector<uint16_t> Units(const std::string& ascii) {
  return std::vector<uint16_t>(ascii.begin(), ascii.end());
}

std::vector<uint16_t> Repeat(uint16_t unit, size_t n) {
  return std::vector<uint16_t>(n, unit);
}

// Repeats a multi-byte UTF-8 form n times, the counterpart of Repeat for the expected bytes: 256
// units of 0x00E9 become 256 times C3 A9, 512 bytes.
std::string RepeatBytes(const std::string& form, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += form;
  }
  return out;
}

// The lines GetPassword adds after GetTesselPassword's own.
const std::string kExpiredLine = "User's Tessel Password has expired or must be changed.";
const std::string kOffLine = "Tessel Passwords are turned OFF. Same should be enabled";
// Trace lines are compared whole, so the trailing blanks and the newline belong to the expected
// text.
const std::string kTooSmallLine = "Get Tessel Password: Insufficient buffer to store the TP \n ";

// The line of the fetch for a code it has no special text for; the blank at the end is part of it.
std::string FailedLine(int32_t code) {
  return "Get Tessel Password: LGN_GetPassword failed with error " + std::to_string(code) + " ";
}
// The line GetPassword adds for a code. It has two blanks before the number and one after, and the
// comparison depends on them.
std::string CouldNotLine(int32_t code) {
  return "Could not get Tessel Password  " + std::to_string(code) + " ";
}

// One row of the table. The defaults stand for a call with 512 bytes of room that returns 0,
// writes nothing and traces nothing, so a row names just what differs. The setters return the row
// itself and can be chained; the chain starts on a temporary, which is copied into the vector
// before it goes away.
struct PasswordCase {
  std::string name;
  PasswordAnswer answer;
  uint32_t capacity = 512;
  int32_t code = 0;
  std::string written;                   // the bytes at the start of the buffer; the rest unwritten
  std::vector<std::string> fetch_lines;  // GetTesselPassword's lines
  std::vector<std::string> entry_lines;  // the lines GetPassword adds
  // When false, the tests expect no call to the framework and untouched working storage.
  bool fetches = true;                   // LGN_GetPassword is called
  bool null_handle = false;
  bool null_buffer = false;

  PasswordCase& Capacity(uint32_t v) {
    capacity = v;
    return *this;
  }
  PasswordCase& Code(int32_t v) {
    code = v;
    return *this;
  }
  PasswordCase& Writes(std::string v) {
    written = std::move(v);
    return *this;
  }
  // Replaces the whole list instead of adding to it, so a row gives its lines in one call, in the
  // order they are traced.
  PasswordCase& FetchLines(std::vector<std::string> v) {
    fetch_lines = std::move(v);
    return *this;
  }
  PasswordCase& EntryLines(std::vector<std::string> v) {
    entry_lines = std::move(v);
    return *this;
  }
  PasswordCase& NoFetch() {
    fetches = false;
    return *this;
  }
  PasswordCase& NullHandle() {
    null_handle = true;
    return *this;
  }
  PasswordCase& NullBuffer() {
    null_buffer = true;
    return *this;
  }
};

// Starts a row from its name and answer; the expectations stay at their defaults until a setter
// changes them.
PasswordCase Case(std::string name, const PasswordAnswer& answer) {
  PasswordCase c;
  c.name = std::move(name);
  c.answer = answer;
  return c;
}

// Lists the rows in groups: expiry, framework errors, capacity, null arguments, and reported
// lengths. The error is settled in a fixed order: null arguments give -1643 without a trace line,
// a capacity of 7 gives -1633 before any fetch, and after the fetch come the framework's code, the
// expiry check and the sizes. A password that is expired with grace logins left is still
// delivered.
std::vector<PasswordCase> Cases() {
  const auto secret = Units("Secret");
  // 513 is one more than the 512 units offered to the framework, so the length must be refused
  // before that many units are read.
  const std::string reported_too_many =
      "Get Tessel Password: LGN_GetPassword reported 513 units, more than its buffer holds ";
  // Sizes are counted in UTF-8 bytes, not units: 256 units of 0x00E9 take 512 bytes and fit, 257
  // take 514 and do not. Each unit is converted on its own, so the surrogates 0xD83D and 0xDE00
  // become two three-byte forms, ED A0 BD and ED B8 80, instead of one four-byte character. A
  // password of exactly the capacity fits, because no terminating zero is added.
  std::vector<PasswordCase> c = {
      Case("success", Answer(Units("Password"))).Writes("Password"),
      Case("success_multibyte", Answer({u'P', 0x00E9, 0x20AC, 0xD83D, 0xDE00}))
          .Writes("P\xC3\xA9\xE2\x82\xAC\xED\xA0\xBD\xED\xB8\x80"),
      Case("expired_unlimited_grace", Answer(secret, 0, 1, 255))
          .Writes("Secret")
          .FetchLines({"Password is expired, but unlimited grace logins"}),
      Case("expired_three_grace", Answer(secret, 0, 1, 3))
          .Writes("Secret")
          .FetchLines({"Password is expired, remaining grace logins:3"}),
      Case("expired_no_grace", Answer(secret, 0, 1, 0))
          .Code(-5042)
          .FetchLines({"Password is expired with no grace logins"})
          .EntryLines({kExpiredLine}),
      Case("not_expired_no_grace", Answer(secret, 0, 0, 0)).Writes("Secret"),
      Case("other_flag_bits_not_expired", Answer(secret, 0, 0xFFFFFFFE, 0)).Writes("Secret"),
      Case("framework_bad_password", Answer(secret, -222))
          .Code(-5042)
          .FetchLines({"DSERR_BAD_PASSWORD: Attempted to login using an expired password with all "
                       "grace logins also expired"})
          .EntryLines({kExpiredLine}),
      Case("framework_223", Answer(secret, 223))
          .Code(223)
          .FetchLines({FailedLine(223)})
          .EntryLines({CouldNotLine(223)}),
      // On failure the flags are not looked at: no expiry line.
      Case("framework_other_code_flags_ignored", Answer(secret, -7, 1, 0))
          .Code(-7)
          .FetchLines({FailedLine(-7)})
          .EntryLines({CouldNotLine(-7)}),
      Case("utf8_longer_than_capacity", Answer(Repeat(0x00E9, 5)))  // 10 bytes
          .Capacity(9)
          .Code(-1642)
          .FetchLines({kTooSmallLine})
          .EntryLines({CouldNotLine(-1642)}),
      Case("expiry_line_before_too_small", Answer(Units("123456789"), 0, 1, 4))
          .Capacity(8)
          .Code(-1642)
          .FetchLines({"Password is expired, remaining grace logins:4", kTooSmallLine})
          .EntryLines({CouldNotLine(-1642)}),
      Case("capacity_7", Answer(secret))
          .Capacity(7)
          .Code(-1633)
          .EntryLines({CouldNotLine(-1633)})
          .NoFetch(),
      Case("capacity_8_exact_fit", Answer(Units("12345678"))).Capacity(8).Writes("12345678"),
      Case("capacity_8_one_over", Answer(Units("123456789")))
          .Capacity(8)
          .Code(-1642)
          .FetchLines({kTooSmallLine})
          .EntryLines({CouldNotLine(-1642)}),
      Case("null_handle", Answer(secret)).Code(-1643).NoFetch().NullHandle(),
      Case("null_buffer", Answer(secret)).Code(-1643).NoFetch().NullBuffer(),
      Case("reported_length_cuts_units", Answer(Units("abcdef"), 0, 0, 0, 3)).Writes("abc"),
      // Units the framework reports but does not write are the zeros the buffer started with.
      Case("reported_length_past_units_written", Answer(Units("abc"), 0, 0, 0, 5)).Writes("abc"),
      Case("reported_512_one_byte_chars_fill_capacity", Answer(Repeat(u'x', 512), 0, 0, 0, 512))
          .Writes(std::string(512, 'x')),
      Case("two_byte_chars_fill_work_buffer", Answer(Repeat(0x00E9, 256)))
          .Writes(RepeatBytes("\xC3\xA9", 256)),
      Case("two_byte_chars_one_over_work_buffer", Answer(Repeat(0x00E9, 257)))
          .Code(-1642)
          .FetchLines({kTooSmallLine})
          .EntryLines({CouldNotLine(-1642)}),
      Case("reported_513", Answer(Repeat(u'x', 513), 0, 0, 0, 513))
          .Code(-1642)
          .FetchLines({reported_too_many})
          .EntryLines({CouldNotLine(-1642)}),
      Case("reported_huge_after_expiry_line", Answer(secret, 0, 1, 255, 0xFFFFFFFF))
          .Code(-1642)
          .FetchLines({"Password is expired, but unlimited grace logins",
                       "Get Tessel Password: LGN_GetPassword reported 4294967295 units, more "
                       "than its buffer holds "})
          .EntryLines({CouldNotLine(-1642)}),
      Case("512_two_byte_chars", Answer(Repeat(0x00E9, 512)))
          .Code(-1642)
          .FetchLines({kTooSmallLine})
          .EntryLines({CouldNotLine(-1642)}),
      Case("512_three_byte_chars", Answer(Repeat(0x20AC, 512)))
          .Code(-1642)
          .FetchLines({kTooSmallLine})
          .EntryLines({CouldNotLine(-1642)}),
      Case("zero_units", Answer({})),
  };
  // These two codes are returned unchanged, but GetPassword explains them with the expiry line in
  // place of the "Could not get" line. The minus sign just keeps the row's name free of one:
  // framework_5045.
  for (int32_t code : {-5045, -5042}) {
    c.push_back(Case("framework_" + std::to_string(-code), Answer(secret, code))
                    .Code(code)
                    .FetchLines({FailedLine(code)})
                    .EntryLines({kExpiredLine}));
  }
  // Here GetPassword adds two lines, first that the passwords are turned off and then the general
  // one with the code.
  for (int32_t code : {-1697, -1636}) {
    c.push_back(Case("framework_" + std::to_string(-code), Answer(secret, code))
                    .Code(code)
                    .FetchLines({FailedLine(code)})
                    .EntryLines({kOffLine, CouldNotLine(code)}));
  }
  return c;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ExpectBuffer checks that `buf` starts with `written` and holds kFill everywhere else.
void ExpectBuffer(const std::vector<uint8_t>& buf, const std::string& written) {
  std::vector<uint8_t> want(written.begin(), written.end());
  // Pads the expected bytes to the buffer's full size, so a failed case, whose written is empty,
  // requires every byte to be untouched.
  want.resize(buf.size(), kFill);
  EXPECT_EQ(testing_support::Hex(buf), testing_support::Hex(want));
}

TEST(GetPassword, AnswersGiveCodesBuffersAndTraceLines) {
  for (const PasswordCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    Session s;
    s.trace_enabled = true;
    // Queues one answer; the check on the calls below expects one fetch to use it.
    s.passwords = {c.answer};
    // Room past `capacity` shows that nothing is written beyond it, a zero byte included.
    std::vector<uint8_t> buf(c.capacity + kGuard, kFill);
    // With a null handle or buffer the test's own buf still exists, and the check after the call
    // shows it unchanged.
    const int32_t code = GetPassword(c.null_handle ? nullptr : s.handle(),
                                     c.null_buffer ? nullptr : buf.data(), c.capacity);
    EXPECT_EQ(code, c.code);
    ExpectBuffer(buf, c.written);
    // The whole run is compared, so a missing, extra or reordered line fails, and the fetch's
    // lines must come before GetPassword's.
    EXPECT_EQ(s.trace_lines, Concat(c.fetch_lines, c.entry_lines));
    if (c.fetches) {
      // The framework is offered 512 units of room.
      const std::vector<Call> want = {{CallKind::kGetPassword, 512}};
      std::vector<Call> fetches;
      // Picks out the password fetches, so other kinds of recorded calls do not disturb the
      // comparison. Comparing the whole list also proves there was exactly one fetch.
      std::copy_if(s.calls.begin(), s.calls.end(), std::back_inserter(fetches),
                   [](const Call& call) { return call.kind == CallKind::kGetPassword; });
      EXPECT_EQ(fetches, want);
    } else {
      EXPECT_EQ(s.password_fetches, 0);
    }
  }
}

// True for an empty span, so it is meaningful just for storage that has a size.
bool AllBytes(std::span<const uint8_t> bytes, uint8_t value) {
  return std::all_of(bytes.begin(), bytes.end(), [value](uint8_t b) { return b == value; });
}

// Goes through the variant that takes its working storage from the caller, since storage local to
// the call could not be inspected after it returns. The wipe is checked on the failing rows too,
// where an early return could skip it.
TEST(GetTesselPassword, LeavesNoCopyOfThePassword) {
  for (const PasswordCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    Session s;
    s.trace_enabled = true;
    s.passwords = {c.answer};
    TesselWork work;
    // Both areas start with a non-zero pattern; had they started as zeros, a missing wipe would go
    // unseen.
    std::fill(std::begin(work.unicodePassword), std::end(work.unicodePassword), kWorkFill);
    std::fill(std::begin(work.utf8), std::end(work.utf8), kWorkFill);
    // An exact-size heap buffer: the sanitizers catch any write past `capacity`.
    std::vector<uint8_t> buf(c.capacity, kFill);
    const int32_t code =
        GetTesselPasswordWith(c.null_handle ? nullptr : s.handle(),
                              c.null_buffer ? nullptr : buf.data(), c.capacity, work);
    EXPECT_EQ(code, c.code);
    ExpectBuffer(buf, c.written);
    // Only the fetch's own lines are expected here, because the lines in entry_lines come from
    // GetPassword.
    EXPECT_EQ(s.trace_lines, c.fetch_lines);
    // After a fetch both copies hold zeros only; before one, neither is touched.
    const uint8_t want = c.fetches ? 0 : kWorkFill;
    EXPECT_TRUE(AllBytes(work.unicodePassword, want));
    EXPECT_TRUE(AllBytes(work.utf8, want));
  }
}

TEST(GetTesselPassword, TracesNothingWhenTracingIsOff) {
  Session s;
  // The same answer as expired_no_grace, which traces two lines when tracing is on. With tracing
  // off the code must still be -5042 and the fetch must still happen.
  s.passwords = {Answer(Units("Secret"), 0, 1, 0)};
  uint8_t buf[16];
  std::fill(std::begin(buf), std::end(buf), kFill);
  EXPECT_EQ(GetPassword(s.handle(), buf, sizeof buf), -5042);
  EXPECT_TRUE(s.trace_lines.empty());
  EXPECT_EQ(s.password_fetches, 1);
}

}  // namespace
