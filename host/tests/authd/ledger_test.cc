// The grace-login ledger: exactly the granted number of logins across reopenings of its file,
// logins in flight held, a new grant starting again, atomic replacement, refusal of a bad file.
#include "authd/ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace host::authd {
namespace {

class AuthdLedger : public testing::Test {
 protected:
  AuthdLedger() {
    char pattern[] = "/tmp/authd-ledger-XXXXXX";
    folder_ = mkdtemp(pattern);
    path_ = folder_ + "/grace-logins.json";
  }
  ~AuthdLedger() override { std::filesystem::remove_all(folder_); }

  std::unique_ptr<GraceLedger> Open() {
    std::string error;
    auto ledger = GraceLedger::Open(path_, &error);
    EXPECT_TRUE(ledger) << error;
    return ledger;
  }
  // Spend runs one login that reserves a grace login and concludes it.
  static int32_t Spend(GraceLedger& ledger, bool authenticated) {
    const int32_t left = ledger.Reserve("grace", 2);
    if (left > 0) {
      std::string error;
      EXPECT_TRUE(ledger.Settle("grace", 2, authenticated, &error)) << error;
    }
    return left;
  }

  std::string folder_;
  std::string path_;
};

TEST_F(AuthdLedger, GrantsExactlyTheGraceLoginsAcrossReopenings) {
  EXPECT_EQ(Spend(*Open(), true), 2);
  EXPECT_EQ(Spend(*Open(), false), 1);  // a refused login spends none
  EXPECT_EQ(Spend(*Open(), true), 1);
  EXPECT_EQ(Spend(*Open(), true), 0);
  auto ledger = Open();
  EXPECT_EQ(ledger->Used("grace"), 2);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(AuthdLedger, HoldsLoginsInFlight) {
  auto ledger = Open();
  EXPECT_EQ(ledger->Reserve("grace", 2), 2);
  EXPECT_EQ(ledger->Reserve("grace", 2), 1);
  EXPECT_EQ(ledger->Reserve("grace", 2), 0);  // both are held: no third login may use one
  std::string error;
  EXPECT_TRUE(ledger->Settle("grace", 2, false, &error));
  EXPECT_EQ(ledger->Reserve("grace", 2), 1);
}

TEST_F(AuthdLedger, ANewGrantStartsAgainAndRetainDropsOldEntries) {
  {
    auto ledger = Open();
    Spend(*ledger, true);
    Spend(*ledger, true);
    EXPECT_EQ(ledger->Reserve("grace", 3), 3);  // the administrator granted three
    std::string error;
    EXPECT_TRUE(ledger->Settle("grace", 3, true, &error));
    EXPECT_TRUE(ledger->Retain({}, &error));  // no longer expired
    EXPECT_EQ(ledger->Used("grace"), 0);
  }
  EXPECT_EQ(Open()->Used("grace"), 0);
}

TEST_F(AuthdLedger, RefusesAFileItCannotRead) {
  for (const char* text : {"{", "[]", "{\"format\": 2, \"users\": {}}",
                           "{\"format\": 1, \"users\": {\"a\": {\"granted\": 2, \"used\": 3}}}",
                           "{\"format\": 1, \"users\": {\"a\": {\"granted\": \"2\"}}}"}) {
    std::ofstream(path_) << text;
    std::string error;
    EXPECT_FALSE(GraceLedger::Open(path_, &error)) << text;
    EXPECT_THAT(error, testing::HasSubstr(path_)) << text;
  }
}

TEST_F(AuthdLedger, AFailedWriteLeavesTheOldFile) {
  std::string error;
  ASSERT_TRUE(WriteFileAtomically(path_, "old\n", &error)) << error;
  EXPECT_FALSE(WriteFileAtomically(folder_ + "/missing/x", "new\n", &error));
  EXPECT_THAT(error, testing::HasSubstr("cannot create"));
  std::ifstream in(path_);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "old");
}

}  // namespace
}  // namespace host::authd
