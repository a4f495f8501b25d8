// The exchange of one login through the real libveskar.so: framework calls, replies and traces.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "framework.h"
#include "oracle.h"
#include "records.h"
#include "support/method_library.h"

namespace {

using framework::Call;
using framework::CallKind;
using framework::Session;
using testing_support::Method;
using testing_support::NewRecord;
using testing_support::RecordOf;

// ExchangeCalls keeps the calls that make up the exchange, leaving out the trace calls.
std::vector<Call> ExchangeCalls(const Session& s) {
  std::vector<Call> out;
  for (const Call& c : s.calls) {
    // The order of the calls is kept, so tests can compare a whole exchange with one expected
    // list. Trace calls would disturb that comparison, since their number depends on how many
    // lines the method has to report.
    if (c.kind != CallKind::kTraceEnabled && c.kind != CallKind::kTraceEx) {
      out.push_back(c);
    }
  }
  return out;
}

// Counts one kind across the whole log, trace kinds included, where ExchangeCalls would drop them.
int CountKind(const Session& s, CallKind kind) {
  int n = 0;
  for (const Call& c : s.calls) {
    n += c.kind == kind ? 1 : 0;
  }
  return n;
}

// Each TYPED_TEST below runs once per record type in Forms. kSize is the record's size as the
// signed number a kWrite call carries in the log; the tests reach it through this-> because the
// base class depends on the type parameter.
template <typename R>
class ExchangeTest : public ::testing::Test {
 protected:
  static constexpr int32_t kSize = static_cast<int32_t>(sizeof(R));
};

using Forms = ::testing::Types<AuthRequest_PreExt, AuthRequest_Ext>;
TYPED_TEST_SUITE(ExchangeTest, Forms);

// Without a handle there is no session to log calls or end codes, so the returned code is the
// whole result.
TEST(Exchange, NullHandleReturnsAtOnce) {
  EXPECT_EQ(Method().RunHandle(nullptr), -1655);
}

// An exchange that never began must not be ended, so kBegin stands alone in the log. The trace
// gives the code twice, as a signed decimal and as its 32-bit two's complement: -5 is fffffffb.
TEST(Exchange, FailedBeginReturnsItsCodeWithoutReadOrEnd) {
  Session s;
  s.begin_result = -5;
  s.trace_enabled = true;
  EXPECT_EQ(Method().Run(s), -5);
  EXPECT_EQ(ExchangeCalls(s), (std::vector<Call>{{CallKind::kBegin, 0}}));
  EXPECT_EQ(s.trace_lines, std::vector<std::string>{"Veskar: LGN_Begin failed -5 <fffffffb>\r\n"});
}

// Once LGN_Begin has succeeded, a failure must still reach LGN_End, and with the same code the
// method returns. Two lines are traced, first by the step that failed and then by its caller.
TEST(Exchange, FailedReadEndsWithItsCode) {
  Session s;
  s.read_result = -1234;
  s.trace_enabled = true;
  EXPECT_EQ(Method().Run(s), -1234);
  EXPECT_EQ(
      ExchangeCalls(s),
      (std::vector<Call>{{CallKind::kBegin, 0}, {CallKind::kRead, 0}, {CallKind::kEnd, -1234}}));
  EXPECT_EQ(s.trace_lines,
            (std::vector<std::string>{
                "Veskar: GetAuthRequest: first LGN_Read failed with fatal error -1234 <fffffb2e>",
                "Veskar: GetAuthRequest failed -1234 <fffffb2e>"}));
  EXPECT_FALSE(s.reply.has_value());
}

TEST(Exchange, LengthOfNoRecordFormIsRefused) {
  // The values 2011 and 2013 lie on either side of 2012, and 3039 and 3041 on either side of 3040,
  // so a check for a minimum or a range instead of an exact length would fail here.
  for (size_t length : {0u, 1u, 2011u, 2013u, 3039u, 3041u, 4096u}) {
    SCOPED_TRACE(length);
    Session s;
    s.message.assign(length, 0);
    // A valid request code at bytes 4 to 7 leaves the length as the reason for the refusal.
    // Lengths 0 and 1 have no room for those bytes, and storing them would write past the vector.
    if (length >= 8) {
      StoreI32(*reinterpret_cast<uint8_t(*)[4]>(s.message.data() + 4), LSM_REQUEST_AUTHENTICATE);
    }
    s.trace_enabled = true;
    EXPECT_EQ(Method().Run(s), -1642);
    EXPECT_EQ(
        ExchangeCalls(s),
        (std::vector<Call>{{CallKind::kBegin, 0}, {CallKind::kRead, 0}, {CallKind::kEnd, -1642}}));
    EXPECT_EQ(s.trace_lines,
              (std::vector<std::string>{"Error : GetAuthRequest Size of data received from LCM: " +
                                            std::to_string(length),
                                        "Veskar: GetAuthRequest failed -1642 <fffff996>"}));
  }
}

// The buffer holds 2012 bytes but the reported length is negative. The zeroed record also has
// request 0, which by itself would end with 1, so -1642 shows that the length is judged before the
// content.
TEST(Exchange, NegativeReportedLengthIsRefused) {
  Session s;
  s.message.assign(2012, 0);
  s.read_length = -2012;
  EXPECT_EQ(Method().Run(s), -1642);
  EXPECT_EQ(s.end_code, -1642);
}

// This refusal is the positive code 1, handed to LGN_End as well as returned, and no kWrite
// appears. The size in the second trace line is the literal 3040 for both record forms; it does
// not follow sizeof(TypeParam).
TYPED_TEST(ExchangeTest, RequestOtherThanAuthenticateIsRefusedWithoutReply) {
  for (int32_t request : {0, 2, 5, -1}) {
    SCOPED_TRACE(request);
    Session s;
    s.message = NewRecord<TypeParam>();
    StoreI32(RecordOf<TypeParam>(s.message)->request, request);
    s.trace_enabled = true;
    EXPECT_EQ(Method().Run(s), 1);
    EXPECT_EQ(
        ExchangeCalls(s),
        (std::vector<Call>{{CallKind::kBegin, 0}, {CallKind::kRead, 0}, {CallKind::kEnd, 1}}));
    EXPECT_EQ(s.trace_lines,
              (std::vector<std::string>{
                  "ProcessAuthRequest returned 1 <1>",
                  "Veskar: Size of the buffer being passed to failure LGN_Write: 3040\n"}));
  }
}

TYPED_TEST(ExchangeTest, DomainAuthenticatedRequestSucceedsWithoutPassword) {
  Session s;
  s.message = NewRecord<TypeParam>();
  TypeParam* in = RecordOf<TypeParam>(s.message);
  // With this flag at 1 the expected call list has no kGetPassword, although the session is given
  // no password answers that could have failed.
  StoreI32(in->domainAuthFlag, 1);
  StoreI32(in->status, 77);  // never comes back
  s.trace_enabled = true;
  EXPECT_EQ(Method().Run(s), 0);
  EXPECT_EQ(ExchangeCalls(s), (std::vector<Call>{{CallKind::kBegin, 0},
                                                 {CallKind::kRead, 0},
                                                 {CallKind::kWrite, this->kSize},
                                                 {CallKind::kEnd, 0}}));
  EXPECT_EQ(s.trace_lines, (std::vector<std::string>{
                               "ProcessAuthRequest returned 0 <0>",
                               "Veskar: Size of the buffer being passed to success LGN_Write: " +
                                   std::to_string(this->kSize) + "\n"}));
  ASSERT_TRUE(s.reply.has_value());
  // The size must be settled before the cast and the byte loop below, which would otherwise read
  // past a short reply.
  ASSERT_EQ(s.reply->size(), sizeof(TypeParam));
  const TypeParam* out = RecordOf<TypeParam>(*s.reply);
  EXPECT_EQ(LoadI32(out->status), LSM_STATUS_AUTHENTICATED);
  // Every other byte, errorCode, detailCode and sessionKey included, comes back as sent.
  for (size_t i = 0; i < sizeof(TypeParam); ++i) {
    // Skips the four bytes of status, the one field the method may change here.
    if (i < offsetof(TypeParam, status) || i >= offsetof(TypeParam, status) + 4) {
      ASSERT_EQ((*s.reply)[i], s.message[i]) << "offset " << i;
    }
  }
}

// The flag is compared with exactly 1, not tested for being nonzero: 2 and -1 must lead to
// verification just as 0 does.
TYPED_TEST(ExchangeTest, OnlyDomainAuthFlagOneSkipsVerification) {
  for (int32_t flag : {0, 2, -1}) {
    SCOPED_TRACE(flag);
    Session s;
    s.message = NewRecord<TypeParam>();
    StoreI32(RecordOf<TypeParam>(s.message)->domainAuthFlag, flag);
    StoreI32(RecordOf<TypeParam>(s.message)->status, 6);
    // No password answers: every fetch fails, so verification cannot succeed.
    EXPECT_EQ(Method().Run(s), 0);
    // A fetch proves that verification was entered. The method itself still returns 0, because a
    // refused login is a completed exchange; the refusal shows in the end code -1 and in the
    // reply's status.
    EXPECT_GE(CountKind(s, CallKind::kGetPassword), 1);
    EXPECT_EQ(s.end_code, -1);
    ASSERT_TRUE(s.reply.has_value());
    ASSERT_EQ(s.reply->size(), sizeof(TypeParam));
    EXPECT_EQ(LoadI32(RecordOf<TypeParam>(*s.reply)->status), LSM_STATUS_FAILED);
    EXPECT_EQ(oracle::FirstChangedByte(s.message, *s.reply), std::nullopt);
  }
}

// The outcome is decided before the reply is written, so a failing LGN_Write alters neither the
// returned code nor the end code. The line is searched for among the others instead of comparing
// the whole trace.
TYPED_TEST(ExchangeTest, FailedWriteIsTracedAndTheExchangeStillEnds) {
  Session s;
  s.message = NewRecord<TypeParam>();
  StoreI32(RecordOf<TypeParam>(s.message)->domainAuthFlag, 1);
  s.write_result = -7;
  s.trace_enabled = true;
  EXPECT_EQ(Method().Run(s), 0);
  EXPECT_EQ(s.end_code, 0);
  EXPECT_EQ(s.end_calls, 1);
  EXPECT_NE(std::find(s.trace_lines.begin(), s.trace_lines.end(),
                      "WriteReply (LGN_Write) failed -7 <fffffff9>"),
            s.trace_lines.end());
}

// DomainSession is a session whose record is domain-authenticated (no password fetched).
template <typename R>
Session DomainSession(bool trace) {
  Session s;
  s.message = NewRecord<R>();
  StoreI32(RecordOf<R>(s.message)->domainAuthFlag, 1);
  s.trace_enabled = trace;
  return s;
}

// With tracing off the method still asks before each line it would write, and writes none.
TYPED_TEST(ExchangeTest, TracingOffAsksOncePerLineButNeverEmits) {
  Session on = DomainSession<TypeParam>(true);
  EXPECT_EQ(Method().Run(on), 0);
  Session off = DomainSession<TypeParam>(false);
  EXPECT_EQ(Method().Run(off), 0);
  EXPECT_EQ(CountKind(off, CallKind::kTraceEx), 0);
  // The traced run supplies the expected count. A domain login writes two lines, so the untraced
  // run must log two kTraceEnabled calls and no kTraceEx.
  EXPECT_EQ(CountKind(off, CallKind::kTraceEnabled), static_cast<int>(on.trace_lines.size()));
}

// A trace sink that fails changes neither the outcome nor the lines offered to it.
TYPED_TEST(ExchangeTest, FailingTraceSinkChangesNothing) {
  // The run with a working sink is the baseline. If -99 leaked into the control flow, the end
  // code, the reply or the later trace lines would differ from it.
  Session working = DomainSession<TypeParam>(true);
  EXPECT_EQ(Method().Run(working), 0);
  Session s = DomainSession<TypeParam>(true);
  s.trace_result = -99;
  EXPECT_EQ(Method().Run(s), 0);
  EXPECT_EQ(s.end_code, 0);
  EXPECT_EQ(s.reply, working.reply);
  EXPECT_EQ(s.trace_lines, working.trace_lines);
}

}  // namespace
