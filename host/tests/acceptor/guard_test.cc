// The guard against password guessing, on a clock of its own: consecutive failures per user and
// per address, retry-afters that double, other users untouched, one summary line per burst.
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
  // The 5th failure set 1 s; each admitted failure after it doubles, up to 4 s.
  for (const int wait : {1, 2, 4, 4}) {
    EXPECT_EQ(g.Admit("alice", "D", "10.0.0.9:1"), wait);
    now_ += milliseconds(wait * 1000 - 1);
    EXPECT_EQ(g.Admit("alice", "D", "10.0.0.9:1"), 1);  // 1 ms left: still refused
    now_ += milliseconds(1);
    EXPECT_TRUE(Fail(g, "alice", "10.0.0.9:1"));
  }
  EXPECT_TRUE(lines_.empty());  // the burst goes on
}

TEST_F(HostGuard, OtherUsersAndAddressesAreServedAsBefore) {
  Guard& g = Make();
  for (int i = 0; i < 5; ++i) {
    Fail(g, "alice", "10.0.0." + std::to_string(i) + ":4000");
  }
  EXPECT_TRUE(g.Admit("ALICE", "D", "10.0.0.99:1"));  // ASCII case is one user
  EXPECT_FALSE(g.Admit("bob", "D", "10.0.0.0:5000"));
  EXPECT_FALSE(g.Admit("bob", "D", "10.0.0.99:1"));
}

TEST_F(HostGuard, CountsFailuresPerAddressAcrossUsers) {
  Guard& g = Make();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(Fail(g, "user" + std::to_string(i), "[::1]:" + std::to_string(4000 + i)));
  }
  EXPECT_EQ(g.Admit("carol", "D", "[::1]:9999"), 1);  // the address, whatever the port
  EXPECT_FALSE(g.Admit("user0", "D", "10.0.0.1:1"));  // the users each failed once
}

TEST_F(HostGuard, ASuccessEndsTheRun) {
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

TEST_F(HostGuard, WritesOneSummaryLinePerBurst) {
  Guard& g = Make();
  for (int i = 0; i < 7; ++i) {
    Fail(g, "alice", "10.0.0.1:1");  // 5 failures, then 2 refusals
  }
  now_ += seconds(1);
  Fail(g, "alice", "10.0.0.2:1");  // admitted: the 6th failure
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
                  "distinct users 1"));
  // The run was forgotten with its burst.
  EXPECT_FALSE(g.Admit("alice", "D", "10.0.0.1:1"));
}

TEST_F(HostGuard, ASuccessOrShutdownEndsTheBurstWithItsLine) {
  Guard& g = Make();
  for (int i = 0; i < 5; ++i) {
    Fail(g, "alice", "10.0.0." + std::to_string(i) + ":1");
  }
  now_ += seconds(1);
  g.Record("alice", "D", "10.0.0.9:1", true);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("user \"alice\" ended: 5 failed logins"), std::string::npos);
  for (int i = 0; i < 5; ++i) {
    Fail(g, "bob", "10.0.1.1:1");
  }
  guard_.reset();  // the destructor ends the open bursts
  EXPECT_EQ(lines_.size(), 3u);
}

TEST_F(HostGuard, NamesInTheLineAreEscaped) {
  Guard& g = Make();
  for (int i = 0; i < 5; ++i) {
    Fail(g, "a\"\n", "10.0.0." + std::to_string(i) + ":1");
  }
  guard_.reset();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("user \"a\\\"\\x0a\""), std::string::npos) << lines_[0];
}

TEST_F(HostGuard, TracksABoundedNumberOfKeys) {
  settings_.max_entries = 16;
  Guard& g = Make();
  for (int i = 0; i < 4; ++i) {
    Fail(g, "alice", "10.0.0.1:1");
  }
  for (int i = 0; i < 1000; ++i) {
    Fail(g, "u" + std::to_string(i),
         "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1");
  }
  // alice's run was the least recently seen and was dropped to make room.
  EXPECT_TRUE(Fail(g, "alice", "10.0.0.2:1"));
  EXPECT_FALSE(g.Admit("alice", "D", "10.0.0.2:1"));
}

TEST_F(HostGuard, ThresholdZeroSwitchesItOff) {
  settings_.threshold = 0;
  Guard& g = Make();
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(Fail(g, "alice", "10.0.0.1:1"));
  }
}

TEST(HostGuardAddress, TakesTheHostPart) {
  EXPECT_EQ(Guard::AddressOf("127.0.0.1:52710"), "127.0.0.1");
  EXPECT_EQ(Guard::AddressOf("[::1]:80"), "::1");
  EXPECT_EQ(Guard::AddressOf("::1"), "::1");
  EXPECT_EQ(Guard::AddressOf("helper"), "helper");
}

// Many threads at once, each its own user and address: each is refused after exactly the
// threshold, none sooner (ThreadSanitizer checks the locking in the tsan build).
TEST(HostGuardThreads, EachUserCountsOnlyItsOwnFailures) {
  GuardSettings settings;
  settings.threshold = 50;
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
