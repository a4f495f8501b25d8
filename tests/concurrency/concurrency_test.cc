// Many logins at once through the real libveskar.so: eight threads, each with sessions of its own,
// run mixed logins side by side, and every outcome is checked against the oracle's, worked out
// from the record with the independent client (status, codes, password fetches, session key,
// untouched bytes). A login with the wrong password is never accepted.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kry_testing.h"
#include "mixed_logins.h"
#include "oracle.h"
#include "support/method_library.h"

namespace {

using testing_support::Method;

constexpr int kThreads = 8;
constexpr int kLoginsPerThread = 2000;

struct ThreadTally {
  int accepted = 0;
  int refused = 0;
  int failures = 0;
  int live_handles = 0;
  std::string first_failure;
};

void RunLogins(int thread_index, ThreadTally& tally) {
  std::mt19937 rng(0x5EED0000u + static_cast<uint32_t>(thread_index));
  for (int i = 0; i < kLoginsPerThread; ++i) {
    const mixed_logins::MixedLogin m = mixed_logins::Next(rng);
    framework::Session s = mixed_logins::SessionOf(m);
    s.trace_enabled = (i % 3) == 0;
    const int32_t result = Method().Run(s);
    std::string why = oracle::Check(s, result);
    if (why.empty() && s.reply) {
      const auto reply = ntlm_client::ReadReply(m.login.form, *s.reply);
      const bool accepted = reply.status == ntlm_client::kStatusAuthenticated;
      if (accepted && !m.right) {
        why = "accepted with the wrong password";
      }
      (accepted ? tally.accepted : tally.refused)++;
    }
    if (!why.empty()) {
      if (tally.failures++ == 0) {
        tally.first_failure = std::string(ntlm_client::KindName(m.login.kind)) + " level " +
                              std::to_string(m.login.lm_compatibility_level) + " password \"" +
                              m.login.password + "\": " + why;
      }
    }
  }
  tally.live_handles = kry_testing::LiveContexts() + kry_testing::LiveKeyObjects();
}

TEST(Concurrency, EightThreadsOfMixedLoginsAllCorrect) {
  (void)Method();  // load once, before the threads start
  std::array<ThreadTally, kThreads> tallies;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(RunLogins, t, std::ref(tallies[static_cast<size_t>(t)]));
  }
  for (auto& t : threads) {
    t.join();
  }
  int accepted = 0;
  int refused = 0;
  for (int t = 0; t < kThreads; ++t) {
    const ThreadTally& tally = tallies[static_cast<size_t>(t)];
    EXPECT_EQ(tally.failures, 0) << "thread " << t << ": " << tally.first_failure;
    EXPECT_EQ(tally.live_handles, 0) << "thread " << t;
    accepted += tally.accepted;
    refused += tally.refused;
  }
  EXPECT_EQ(accepted + refused, kThreads * kLoginsPerThread);
  // Both verdicts are well represented, so neither side of the check is vacuous.
  EXPECT_GT(accepted, kThreads * kLoginsPerThread / 5);
  EXPECT_GT(refused, kThreads * kLoginsPerThread / 5);
  std::printf("%d threads x %d logins: %d accepted, %d refused\n", kThreads, kLoginsPerThread,
              accepted, refused);
}

// The oracle itself tells right from wrong: it never accepts a wrong password, and the same login
// with one flipped response byte is predicted refused.
TEST(Concurrency, OracleSeesWrongResponses) {
  std::mt19937 rng(7);
  int flipped = 0;
  for (int i = 0; i < 400; ++i) {
    const mixed_logins::MixedLogin m = mixed_logins::Next(rng);
    framework::Session s = mixed_logins::SessionOf(m);
    const bool accepted = oracle::Predict(s).status == ntlm_client::kStatusAuthenticated;
    if (!m.right) {
      EXPECT_FALSE(accepted) << ntlm_client::KindName(m.login.kind) << " level "
                             << m.login.lm_compatibility_level << " \"" << m.login.password << "\"";
    } else if (accepted) {
      const auto& layout = ntlm_client::LayoutOf(m.login.form);
      s.message[layout.nt_response + static_cast<size_t>(i % 16)] ^= 0x40;
      EXPECT_EQ(oracle::Predict(s).status, ntlm_client::kStatusFailed);
      ++flipped;
    }
  }
  // Enough accepted logins that the flips test something.
  EXPECT_GT(flipped, 50);
}

}  // namespace
