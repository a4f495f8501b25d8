// The seam between the handshake and the login: what the handshake asks of a LoginService and
// tells it, whatever the service answers; and the in-process service's counting, which happens
// only when a login is concluded.
#include "acceptor/login_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "acceptor/acceptor.h"
#include "base/directory.h"
#include "ntlm_client.h"
#include "support/hand_tokens.h"

namespace host::ntlmssp {
namespace {

using ntlm_client::Bytes;  // what the test peer builds and decodes

using acceptor::LoginRequest;
using acceptor::LoginResult;

// The fake service answers every Run with `answer` and records what it was asked and told.
class FakeService final : public acceptor::LoginService {
 public:
  LoginResult Run(const LoginRequest& request) noexcept override {
    requests.push_back(Seen{request.lookup_user, request.lookup_domain, request.client,
                            request.front_end, request.trace});
    LoginResult result = answer;
    result.ticket = 7;
    return result;
  }
  void Conclude(const LoginResult& result, bool authenticated,
                std::string_view reason) noexcept override {
    concluded.push_back(Told{result.ticket, authenticated, std::string(reason)});
  }

  struct Seen {
    std::string user, domain, client, front_end;
    bool trace;
  };
  struct Told {
    uint64_t ticket;
    bool authenticated;
    std::string reason;
  };
  LoginResult answer;
  std::vector<Seen> requests;
  std::vector<Told> concluded;
};

// One handshake: NEGOTIATE, then an NTLMv2-sized AUTHENTICATE of DOMAIN\User (no MIC), through
// the acceptor with `service`.
AcceptStep Login(FakeService& service, bool negotiate_first = true) {
  AcceptorContext context;
  context.front_end = "test";
  context.trace = true;
  context.service = &service;
  Handshake handshake;
  if (negotiate_first) {
    const Bytes negotiate = hand_tokens::NegotiateToken(kNegotiateUnicode | kNegotiateNtlm);
    const AcceptStep challenge = Accept(context, handshake, negotiate, "127.0.0.1:1");
    EXPECT_EQ(challenge.kind, AcceptStep::Kind::kChallenge);
  }
  const Bytes nt(48, 0x11);
  const Bytes authenticate =
      hand_tokens::AuthenticateToken(Bytes(24, 0), nt, {}, ntlm_client::Utf16Le(u"DOMAIN\\User"),
                                     kNegotiateUnicode | kNegotiateNtlm);
  return Accept(context, handshake, authenticate, "127.0.0.1:1");
}

TEST(LoginSeam, TheHandshakeAsksTheServiceAndConcludesEachLoginItRan) {
  struct Case {
    const char* name;
    LoginResult::Kind kind;
    bool found;
    int32_t status;
    AcceptStep::Kind want_step;
    bool want_authenticated;
    const char* want_reason;  // the outcome's, and the one Conclude is told
    bool want_concluded;
  };
  const Case cases[] = {
      {"accepted", LoginResult::Kind::kRan, true, 6, AcceptStep::Kind::kDone, true, "", true},
      {"refused", LoginResult::Kind::kRan, true, 1, AcceptStep::Kind::kDone, false,
       "the method refused", true},
      // An unknown user is logged as a wrong password is: the log shows no more than the answer.
      {"not in the directory", LoginResult::Kind::kRan, false, 1, AcceptStep::Kind::kDone, false,
       "the method refused", true},
      {"throttled", LoginResult::Kind::kThrottled, true, 0, AcceptStep::Kind::kDone, false,
       "too many failed logins", false},
      {"unavailable", LoginResult::Kind::kUnavailable, false, 0, AcceptStep::Kind::kError, false,
       "", false},
  };
  for (const Case& c : cases) {
    FakeService service;
    service.answer.kind = c.kind;
    service.answer.found = c.found;
    service.answer.replied = c.kind == LoginResult::Kind::kRan;
    service.answer.status = c.status;
    service.answer.end_code = 0;
    if (c.kind == LoginResult::Kind::kThrottled) {
      service.answer.retry_after = 30;
    }
    const AcceptStep step = Login(service);
    ASSERT_EQ(step.kind, c.want_step) << c.name;
    ASSERT_EQ(service.requests.size(), 1u) << c.name;
    EXPECT_EQ(service.requests[0].user, "User") << c.name;
    EXPECT_EQ(service.requests[0].domain, "DOMAIN") << c.name;
    EXPECT_EQ(service.requests[0].client, "127.0.0.1:1") << c.name;
    EXPECT_EQ(service.requests[0].front_end, "test") << c.name;
    EXPECT_TRUE(service.requests[0].trace) << c.name;
    if (c.want_step == AcceptStep::Kind::kDone) {
      EXPECT_EQ(step.outcome.authenticated, c.want_authenticated) << c.name;
      EXPECT_EQ(step.outcome.reason, c.want_reason) << c.name;
      EXPECT_EQ(step.outcome.retry_after.has_value(), c.kind == LoginResult::Kind::kThrottled)
          << c.name;
    }
    ASSERT_EQ(service.concluded.size(), c.want_concluded ? 1u : 0u) << c.name;
    if (c.want_concluded) {
      EXPECT_EQ(service.concluded[0].ticket, 7u) << c.name;
      EXPECT_EQ(service.concluded[0].authenticated, c.want_authenticated) << c.name;
      EXPECT_EQ(service.concluded[0].reason, c.want_reason) << c.name;
    }
  }
}

TEST(LoginSeam, NoLoginRunsWithoutAChallenge) {
  FakeService service;
  service.answer.kind = LoginResult::Kind::kRan;
  const AcceptStep step = Login(service, false);
  ASSERT_EQ(step.kind, AcceptStep::Kind::kDone);
  EXPECT_FALSE(step.outcome.authenticated);
  EXPECT_EQ(step.outcome.reason, "AUTHENTICATE without a CHALLENGE");
  EXPECT_TRUE(service.requests.empty());
  EXPECT_TRUE(service.concluded.empty());
}

// The gate records every concluded login, and nothing of one it refused or that never ran.
class CountingGate final : public acceptor::LoginGate {
 public:
  std::optional<int> Admit(std::string_view, std::string_view, std::string_view) override {
    return std::nullopt;
  }
  void Record(std::string_view user, std::string_view, std::string_view,
              bool authenticated) override {
    records.emplace_back(std::string(user) + (authenticated ? " ok" : " failed"));
  }
  std::vector<std::string> records;
};

// Conclude is where the in-process service spends a grace login (on an authenticated login only)
// and tells the gate; a login the MIC refused is concluded as a failure and spends none.
TEST(InProcessLoginService, ConcludeSpendsGraceLoginsOnlyOnSuccess) {
  std::string error;
  const std::optional<Directory> directory = ParseDirectory(
      R"({"users": [{"user": "Grace", "password": "x", "expired": true, "grace_logins": 3}]})",
      "users.json", &error);
  ASSERT_TRUE(directory) << error;
  const Account& grace = *directory->Find("Grace");
  CountingGate gate;
  // The method is not run here: Conclude works from the result alone.
  std::string load_error;
  const auto method = framework::MethodLibrary::Load(VESKAR_LIBRARY_PATH, &load_error);
  ASSERT_TRUE(method) << load_error;
  acceptor::InProcessLoginService service(*directory, *method, &gate);

  LoginResult ran;
  ran.kind = LoginResult::Kind::kRan;
  ran.found = true;
  ran.account_user = "Grace";
  ran.lookup_user = "grace";
  service.Conclude(ran, false, "wrong MIC");
  EXPECT_EQ(directory->AnswerFor(grace).grace_logins, 3);
  service.Conclude(ran, true, "");
  EXPECT_EQ(directory->AnswerFor(grace).grace_logins, 2);

  LoginResult throttled;
  throttled.kind = LoginResult::Kind::kThrottled;
  throttled.found = true;
  throttled.account_user = "Grace";
  service.Conclude(throttled, true, "");
  EXPECT_EQ(directory->AnswerFor(grace).grace_logins, 2);
  EXPECT_EQ(gate.records, (std::vector<std::string>{"grace failed", "grace ok"}));
}

}  // namespace
}  // namespace host::ntlmssp
