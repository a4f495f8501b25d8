// The guard against password guessing, on a clock of its own: failures per user at an address, per
// user and per address, retry-afters that double, other users untouched, one summary line per
// burst; and the attacks that turned the guard against its users.
#include "acceptor/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace host {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class HostGuard : public testing::Test {
 protected:
  HostGuard() { settings_.forget_after = seconds(60); }

  Guard& Make() {
    guard_ = std::make_unique<Guard>(
        settings_, [this](const std::string& line) { lines_.push_back(line); },
        [this] { return now_; });
    return *guard_;
  }
  // Fail runs one admitted, failed login; it returns false when the guard refused it instead.
  bool Fail(Guard& g, const std::string& user, const std::string& client) {
    if (g.Admit(user, "D", client)) {
      return false;
    }
    g.Record(user, "D", client, false);
    return true;
  }

  GuardSettings settings_;
  Guard::Clock::time_point now_{seconds(1000)};
  std::vector<std::string> lines_;
  std::unique_ptr<Guard> guard_;
};

TEST_F(HostGuard, RefusesPastTheThresholdWithADoublingRetryAfter) {
  settings_.max_delay = seconds(4);
  Guard& g = Make();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(Fail(g, "alice", "10.0.0.1:4000")) << i;
  }
  // The 5th failure of the user there set 1 s; each admitted failure after it doubles, up to 4 s.
  for (const int wait : {1, 2, 4, 4}) {
    EXPECT_EQ(g.Admit("alice", "D", "10.0.0.1:1"), wait);
    now_ += milliseconds(wait * 1000 - 1);
    EXPECT_EQ(g.Admit("alice", "D", "10.0.0.1:1"), 1);  // 1 ms left: still refused
    now_ += milliseconds(1);
    EXPECT_TRUE(Fail(g, "alice", "10.0.0.1:1"));
  }
  EXPECT_FALSE(g.Admit("alice", "D", "10.0.0.2:1"));  // from elsewhere, below the user's limit
  EXPECT_TRUE(lines_.empty());                        // the burst goes on
}

TEST_F(HostGuard, RefusesAUserGuessedFromManyAddresses) {
  Guard& g = Make();
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(Fail(g, "alice", "10.0.0." + std::to_string(i) + ":4000"));
  }
  EXPECT_EQ(g.Admit("ALICE", "D", "10.0.0.99:1"), 1);  // ASCII case is one user
  EXPECT_FALSE(g.Admit("bob", "D", "10.0.0.0:5000"));
  EXPECT_FALSE(g.Admit("bob", "D", "10.0.0.99:1"));
}

TEST_F(HostGuard, CountsFailuresPerAddressAcrossUsers) {
  Guard& g = Make();
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(Fail(g, "user" + std::to_string(i), "[::1]:" + std::to_string(4000 + i)));
  }
  EXPECT_EQ(g.Admit("carol", "D", "[::1]:9999"), 1);  // the address, whatever the port
  EXPECT_FALSE(g.Admit("user0", "D", "10.0.0.1:1"));  // the users each failed once
}

// One host picks its IPv6 addresses in its /64 at will: they count as one address.
TEST_F(HostGuard, CountsAnIpv6SlashSixtyFourAsOneAddress) {
  Guard& g = Make();
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(Fail(g, "user" + std::to_string(i),
                     "[2001:db8:1:2:" + std::to_string(i + 1) + "::" + std::to_string(i) + "]:80"));
  }
  EXPECT_TRUE(g.Admit("carol", "D", "[2001:db8:1:2:ffff::1]:1"));
  EXPECT_FALSE(g.Admit("carol", "D", "[2001:db8:1:3::1]:1"));  // the next /64
}

TEST_F(HostGuard, ASuccessEndsTheRunOfItsUserThere) {
  Guard& g = Make();
  for (int i = 0; i < 4; ++i) {
    Fail(g, "alice", "10.0.0.1:1");
  }
  ASSERT_FALSE(g.Admit("alice", "D", "10.0.0.1:1"));
  g.Record("alice", "D", "10.0.0.1:1", true);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(Fail(g, "alice", "10.0.0.1:1"));
  }
  EXPECT_FALSE(g.Admit("alice", "D", "10.0.0.1:1"));
}

// Attack: one wrong guess per retry-after from ever-new addresses kept the user out. The user's
// own familiar address stays open; an address the user never logged in from does not.
TEST_F(HostGuard, AGuesserElsewhereCannotLockAUserOutOfAFamiliarAddress) {
  Guard& g = Make();
  ASSERT_FALSE(g.Admit("victim", "D", "192.0.2.7:1"));
  g.Record("victim", "D", "192.0.2.7:1", true);
  int attacker_admitted = 0;
  int victim_refused = 0;
  for (int i = 0; i < 60; ++i) {
    const std::string attacker = "198.51." + std::to_string(i / 200) + "." +
                                 std::to_string(i % 200) + ":" + std::to_string(1000 + i);
    if (Fail(g, "victim", attacker)) {
      ++attacker_admitted;
    }
    if (g.Admit("victim", "D", "192.0.2.7:2")) {
      ++victim_refused;
    } else {
      g.Record("victim", "D", "192.0.2.7:2", true);
    }
    now_ += seconds(1);
  }
  EXPECT_EQ(victim_refused, 0);
  EXPECT_LT(attacker_admitted, 20);                      // 10, then one per doubling retry-after
  EXPECT_TRUE(g.Admit("victim", "D", "203.0.113.1:1"));  // an unfamiliar address is refused
}

// Attack: failures under fresh names pushed a locked user out of the table, resetting its count.
// Keys holding counts stay; logins that would need a new key are refused while the table is full,
// except a user's at an address familiar to it.
TEST_F(HostGuard, AFullTableEvictsNoCountAndRefusesNewKeys) {
  settings_.max_entries = 64;
  Guard& g = Make();
  ASSERT_FALSE(g.Admit("carol", "D", "10.0.0.7:1"));
  g.Record("carol", "D", "10.0.0.7:1", true);  // carol's address becomes familiar to her
  for (int i = 0; i < 5; ++i) {
    Fail(g, "alice", "10.0.0.1:1");
  }
  ASSERT_TRUE(g.Admit("alice", "D", "10.0.0.1:1"));
  int admitted = 0;
  for (int i = 0; i < 120000; ++i) {
    if (Fail(g, "u" + std::to_string(i),
             "10.1." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) + ":1")) {
      ++admitted;
    }
  }
  EXPECT_LE(admitted, 64);
  EXPECT_TRUE(g.Admit("alice", "D", "10.0.0.1:1"));  // still locked
  EXPECT_TRUE(g.Admit("newcomer", "D", "10.9.9.9:1"));
  EXPECT_FALSE(g.Admit("carol", "D", "10.0.0.7:2"));  // a known user at a familiar address
  EXPECT_TRUE(g.Admit("carol", "D", "10.9.9.9:1"));   // elsewhere she is a newcomer too
  EXPECT_THAT(lines_, testing::Contains(testing::HasSubstr("guard: warning: the table is full")));
  // Once the keys age out, the table has room again.
  now_ += seconds(61 + 300);
  EXPECT_FALSE(g.Admit("newcomer", "D", "10.9.9.9:1"));
  EXPECT_THAT(lines_, testing::Contains(testing::HasSubstr("guard: the table has room again")));
}

// Attack: a success of the guesser's own account reset the count of its address, so every guess
// at other users from there was verified.
TEST_F(HostGuard, AnotherUsersSuccessDoesNotResetTheAddressCount) {
  Guard& g = Make();
  int admitted = 0;
  for (int i = 0; i < 160; ++i) {
    if (Fail(g, "user" + std::to_string(i % 40), "10.0.0.1:" + std::to_string(1000 + i))) {
      ++admitted;
    }
    if (i % 3 == 2 && !g.Admit("mallory", "D", "10.0.0.1:1")) {
      g.Record("mallory", "D", "10.0.0.1:1", true);
    }
  }
  EXPECT_EQ(admitted, 20);  // the address's threshold; no time passed for a retry
}

TEST_F(HostGuard, WritesOneSummaryLinePerBurst) {
  settings_.user_threshold = 5;
  settings_.address_threshold = 5;
  Guard& g = Make();
  for (int i = 0; i < 7; ++i) {
    Fail(g, "alice", "10.0.0.1:1");  // 5 failures, then 2 refusals
  }
  now_ += seconds(1);
  Fail(g, "alice", "10.0.0.2:1");  // admitted: the user's 6th failure
  EXPECT_TRUE(lines_.empty());
  now_ += seconds(61);
  EXPECT_FALSE(g.Admit("bob", "D", "10.0.0.3:1"));  // any call ends quiet bursts
  EXPECT_THAT(lines_,
              testing::UnorderedElementsAre(
                  "guard: burst against user \"alice\" ended: 6 failed logins, 2 attempts "
                  "refused with a retry-after, in 1.0 s from the threshold to the last attempt, "
                  "distinct addresses 2",
                  "guard: burst against address \"10.0.0.1\" ended: 5 failed logins, 2 attempts "
                  "refused with a retry-after, in 0.0 s from the threshold to the last attempt, "
                  "distinct users 1",
                  "guard: burst against user \"alice\" at address \"10.0.0.1\" ended: 5 failed "
                  "logins, 2 attempts refused with a retry-after, in 0.0 s from the threshold to "
                  "the last attempt"));
  // The run was forgotten with its burst.
  EXPECT_FALSE(g.Admit("alice", "D", "10.0.0.1:1"));
}

TEST_F(HostGuard, ASuccessOrShutdownEndsTheBurstWithItsLine) {
  Guard& g = Make();
  for (int i = 0; i < 5; ++i) {
    Fail(g, "alice", "10.0.0.1:1");
  }
  now_ += seconds(1);
  g.Record("alice", "D", "10.0.0.1:2", true);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("user \"alice\" at address \"10.0.0.1\" ended: 5 failed logins"),
            std::string::npos);
  for (int i = 0; i < 5; ++i) {
    Fail(g, "bob", "10.0.1.1:1");
  }
  guard_.reset();  // the destructor ends the open bursts
  EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(HostGuard, NamesInTheLineAreEscaped) {
  Guard& g = Make();
  for (int i = 0; i < 5; ++i) {
    Fail(g, "a\"\n", "10.0.0.1:1");
  }
  guard_.reset();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("user \"a\\\"\\x0a\""), std::string::npos) << lines_[0];
}

// A helper's logins carry no IP address: they are counted per user only.
TEST_F(HostGuard, ANameThatIsNoAddressIsCountedWithItsUserOnly) {
  Guard& g = Make();
  for (int i = 0; i < 30; ++i) {
    Fail(g, "user" + std::to_string(i), "helper");
  }
  EXPECT_FALSE(g.Admit("carol", "D", "helper"));
  for (int i = 0; i < 5; ++i) {
    Fail(g, "carol", "helper");
  }
  EXPECT_TRUE(g.Admit("carol", "D", "helper"));
}

TEST_F(HostGuard, ThresholdZeroSwitchesItOff) {
  settings_.threshold = 0;
  Guard& g = Make();
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(Fail(g, "alice", "10.0.0.1:1"));
  }
}

// Many threads at once, each its own user and address: each is refused after exactly the
// threshold, none sooner (ThreadSanitizer checks the locking in the tsan build).
TEST(HostGuardThreads, EachUserCountsOnlyItsOwnFailures) {
  GuardSettings settings;
  settings.threshold = 50;
  settings.user_threshold = 50;
  settings.address_threshold = 50;
  settings.first_delay = seconds(3600);
  Guard g(settings);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&g, &wrong, t] {
      const std::string user = "user" + std::to_string(t);
      const std::string client = "10.0.0." + std::to_string(t) + ":1";
      for (int i = 0; i < 50; ++i) {
        if (g.Admit(user, "D", client)) {
          ++wrong;
        }
        g.Record(user, "D", client, false);
      }
      if (!g.Admit(user, "D", client)) {
        ++wrong;
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace host
