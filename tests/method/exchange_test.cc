// The exchange of one login through the real libveskar.so: framework calls, replies and traces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework.h"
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
    if (c.kind != CallKind::kTraceEnabled && c.kind != CallKind::kTraceEx) {
      out.push_back(c);
    }
  }
  return out;
}

int CountKind(const Session& s, CallKind kind) {
  int n = 0;
  for (const Call& c : s.calls) {
    n += c.kind == kind ? 1 : 0;
  }
  return n;
}

// The bytes of a reply that the method may change: status, errorCode, detailCode and sessionKey.
template <typename R>
bool IsResultByte(size_t offset) {
  auto in = [offset](size_t start, size_t size) {
    return offset >= start && offset < start + size;
  };
  return in(offsetof(R, status), 4) || in(offsetof(R, errorCode), 4) ||
         in(offsetof(R, detailCode), 4) || in(offsetof(R, sessionKey), VESKAR_SESSION_KEY_SIZE);
}

template <typename R>
class ExchangeTest : public ::testing::Test {
 protected:
  static constexpr int32_t kSize = static_cast<int32_t>(sizeof(R));
};

using Forms = ::testing::Types<AuthRequest_PreExt, AuthRequest_Ext>;
TYPED_TEST_SUITE(ExchangeTest, Forms);

TEST(Exchange, NullHandleReturnsAtOnce) {
  EXPECT_EQ(Method().RunHandle(nullptr), -1655);
}

TEST(Exchange, FailedBeginReturnsItsCodeWithoutReadOrEnd) {
  Session s;
  s.begin_result = -5;
  s.trace_enabled = true;
  EXPECT_EQ(Method().Run(s), -5);
  EXPECT_EQ(ExchangeCalls(s), (std::vector<Call>{{CallKind::kBegin, 0}}));
  EXPECT_EQ(s.trace_lines, std::vector<std::string>{"Veskar: LGN_Begin failed -5 <fffffffb>\r\n"});
}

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
  for (size_t length : {0u, 1u, 2011u, 2013u, 3039u, 3041u, 4096u}) {
    SCOPED_TRACE(length);
    Session s;
    s.message.assign(length, 0);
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

TEST(Exchange, NegativeReportedLengthIsRefused) {
  Session s;
  s.message.assign(2012, 0);
  s.read_length = -2012;
  EXPECT_EQ(Method().Run(s), -1642);
  EXPECT_EQ(s.end_code, -1642);
}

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
  ASSERT_EQ(s.reply->size(), sizeof(TypeParam));
  const TypeParam* out = RecordOf<TypeParam>(*s.reply);
  EXPECT_EQ(LoadI32(out->status), LSM_STATUS_AUTHENTICATED);
  // Every other byte, errorCode, detailCode and sessionKey included, comes back as sent.
  for (size_t i = 0; i < sizeof(TypeParam); ++i) {
    if (i < offsetof(TypeParam, status) || i >= offsetof(TypeParam, status) + 4) {
      ASSERT_EQ((*s.reply)[i], s.message[i]) << "offset " << i;
    }
  }
}

TYPED_TEST(ExchangeTest, OnlyDomainAuthFlagOneSkipsVerification) {
  for (int32_t flag : {0, 2, -1}) {
    SCOPED_TRACE(flag);
    Session s;
    s.message = NewRecord<TypeParam>();
    StoreI32(RecordOf<TypeParam>(s.message)->domainAuthFlag, flag);
    StoreI32(RecordOf<TypeParam>(s.message)->status, 6);
    // No password answers: every fetch fails, so verification cannot succeed.
    EXPECT_EQ(Method().Run(s), 0);
    EXPECT_GE(CountKind(s, CallKind::kGetPassword), 1);
    EXPECT_EQ(s.end_code, -1);
    ASSERT_TRUE(s.reply.has_value());
    ASSERT_EQ(s.reply->size(), sizeof(TypeParam));
    EXPECT_EQ(LoadI32(RecordOf<TypeParam>(*s.reply)->status), LSM_STATUS_FAILED);
    for (size_t i = 0; i < sizeof(TypeParam); ++i) {
      if (!IsResultByte<TypeParam>(i)) {
        ASSERT_EQ((*s.reply)[i], s.message[i]) << "offset " << i;
      }
    }
  }
}

TYPED_TEST(ExchangeTest, FailedWriteIsTracedAndTheExchangeStillEnds) {
  Session s;
  s.message = NewRecord<TypeParam>();
  StoreI32(RecordOf<TypeParam>(s.message)->domainAuthFlag, 1);
  s.write_result = -7;
  s.trace_enabled = true;
  EXPECT_EQ(Method().Run(s), 0);
  EXPECT_EQ(s.end_code, 0);
  EXPECT_EQ(s.end_calls, 1);
  ASSERT_EQ(s.trace_lines.size(), 3u);
  EXPECT_EQ(s.trace_lines[2], "WriteReply (LGN_Write) failed -7 <fffffff9>");
}

TYPED_TEST(ExchangeTest, TracingOffAsksButNeverEmits) {
  Session s;
  s.message = NewRecord<TypeParam>();
  StoreI32(RecordOf<TypeParam>(s.message)->domainAuthFlag, 1);
  s.trace_enabled = false;
  EXPECT_EQ(Method().Run(s), 0);
  EXPECT_EQ(CountKind(s, CallKind::kTraceEx), 0);
  EXPECT_EQ(CountKind(s, CallKind::kTraceEnabled), 2);  // one question per line
}

TYPED_TEST(ExchangeTest, FailingTraceSinkChangesNothing) {
  Session s;
  s.message = NewRecord<TypeParam>();
  StoreI32(RecordOf<TypeParam>(s.message)->domainAuthFlag, 1);
  s.trace_enabled = true;
  s.trace_result = -99;
  EXPECT_EQ(Method().Run(s), 0);
  EXPECT_EQ(s.end_code, 0);
  EXPECT_EQ(s.trace_lines.size(), 2u);
}

}  // namespace
