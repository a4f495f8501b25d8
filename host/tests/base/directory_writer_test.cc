// The directory writer: what it writes reads back through the reader as the same accounts, and a
// change of the file either happens whole or leaves the file byte for byte as it was, whichever
// step fails.
#include "base/directory_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace host {
namespace {

// Fills only the user and the password. The other fields keep Account's own defaults, so a test
// sets just those it is about.
Account MakeAccount(const std::string& user, const std::string& password) {
  Account a;
  a.user = user;
  a.password = password;
  return a;
}

void ExpectSameAccounts(const Directory& want, const Directory& got) {
  // A fatal assertion leaves only this helper, not the test that called it. It has to come before
  // the loop, which indexes both lists by the length of `want`.
  ASSERT_EQ(want.accounts.size(), got.accounts.size());
  for (size_t i = 0; i < want.accounts.size(); ++i) {
    const Account& w = want.accounts[i];
    const Account& g = got.accounts[i];
    EXPECT_EQ(w.user, g.user) << i;
    EXPECT_EQ(w.domain, g.domain) << i;
    EXPECT_EQ(w.password.view(), g.password.view()) << i;
    EXPECT_EQ(w.expired, g.expired) << i;
    EXPECT_EQ(w.grace_logins, g.grace_logins) << i;
    EXPECT_EQ(w.result, g.result) << i;
    EXPECT_EQ(w.comment, g.comment) << i;
  }
}

// Parses the text the writer made. A fatal assertion cannot stand in a function that returns a
// value, so a parse failure is recorded as a non-fatal one and an empty Directory goes back. The
// test then runs on, already marked as failed.
Directory ReadBack(const DirectoryText& text) {
  std::string error;
  std::optional<Directory> d =
      ParseDirectory(std::string_view(text.data(), text.size()), "written", &error);
  EXPECT_TRUE(d.has_value()) << error << "\n" << std::string(text.begin(), text.end());
  return d ? std::move(*d) : Directory{};
}

TEST(DirectoryWriter, WhatItWritesReadsBackAsTheSameAccounts) {
  Directory d;
  d.accounts.push_back(MakeAccount("User", "Password"));
  d.accounts.back().domain = "Domain";
  // Characters that a JSON string must escape: the quote, the backslash, tab, newline and the
  // control byte 0x01. The comment below adds a two-byte and a four-byte UTF-8 sequence and the
  // byte 0x7f.
  Account odd = MakeAccount("O\"Brien\\x", "tab\there\nnew\x01line \"quoted\" \\ /");
  odd.comment = "caf\xc3\xa9 \xf0\x9f\x94\x91 \x7f";
  odd.expired = true;
  odd.grace_logins = 255;
  d.accounts.push_back(std::move(odd));
  Account off = MakeAccount("Off", "");
  // Negative numbers must survive the round trip as well, here both a result and a count of grace
  // logins.
  off.result = -1697;
  off.grace_logins = -3;
  d.accounts.push_back(std::move(off));
  d.accounts.push_back(MakeAccount("Empty", ""));  // an empty password is a password
  ExpectSameAccounts(d, ReadBack(FormatDirectory(d)));

  // The shipped example, through the reader, the writer and the reader again.
  const Directory builtin = BuiltInDirectory();
  // Without a fixed count, an empty built-in directory would compare equal to an empty reading and
  // the check below would pass on nothing.
  ASSERT_EQ(builtin.accounts.size(), 5u);
  ExpectSameAccounts(builtin, ReadBack(FormatDirectory(builtin)));

  // ReadBack marks the test as failed when the text does not parse, so its empty fallback cannot
  // pass here for a real empty directory.
  EXPECT_TRUE(ReadBack(FormatDirectory(Directory{})).accounts.empty());
}

// A scratch folder with a directory file in it, removed at the end.
class DirectoryWriterFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's final name over the X characters, so the pattern has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/veskar-writer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/users.json";
  }
  void TearDown() override {
    // rmdir removes only an empty folder, so the names in it go first, the lock file included. For
    // a symbolic link unlink takes away the link, not the file behind it.
    for (const std::string& name : Names()) {
      (void)unlink((folder_ + "/" + name).c_str());
    }
    (void)rmdir(folder_.c_str());
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    DIR* dir = opendir(folder_.c_str());
    if (!dir) {
      return names;
    }
    while (const dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    closedir(dir);
    // readdir gives names in no fixed order; sorting lets a test compare the whole listing with a
    // literal.
    std::sort(names.begin(), names.end());
    return names;
  }

  void WriteFile(const std::string& path, const std::string& text, mode_t mode) const {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode is set. The chmod then gives the exact mode, whatever the umask.
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The edit passed to EditDirectoryFile: it changes the directory in memory, and returning true
  // lets the change go on to the file.
  static bool AddBob(Directory* d, std::string* /*error*/) {
    d->accounts.push_back(MakeAccount("Bob", "Bob's secret"));
    return true;
  }

  std::string folder_;
  std::string path_;
  // Hand-laid out, unlike the writer's layout: a rewrite shows in the bytes.
  const std::string original_ =
      "{\"users\": [ {\"user\": \"User\", \"password\": \"Password\", \"domain\": \"Domain\"} ]}";
};

TEST_F(DirectoryWriterFile, AddsKeepingTheModeAndTheOtherAccounts) {
  // 0604 differs from the 0600 that a newly made file gets, so finding it again after the edit
  // shows that the mode was carried over.
  WriteFile(path_, original_, 0604);
  std::string error;
  std::string warning;
  ASSERT_TRUE(EditDirectoryFile(path_, {}, AddBob, &error, &warning)) << error;
  EXPECT_EQ(warning, "");
  std::optional<Directory> d = LoadDirectory(path_, &error);
  ASSERT_TRUE(d) << error;
  ASSERT_EQ(d->accounts.size(), 2u);
  EXPECT_EQ(d->accounts[0].user, "User");
  EXPECT_EQ(d->accounts[0].password.view(), "Password");
  EXPECT_EQ(d->accounts[0].domain, "Domain");
  EXPECT_EQ(d->accounts[1].user, "Bob");
  EXPECT_EQ(d->accounts[1].password.view(), "Bob's secret");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  // The exact listing shows that no temporary file stays behind after a success, while the lock
  // file does.
  EXPECT_EQ(Names(), (std::vector<std::string>{"users.json", "users.json.lock"}));
}

TEST_F(DirectoryWriterFile, MakesANewFileOnlyWhenAskedAndMode0600) {
  std::string error;
  std::string warning;
  // With default options a missing file is an error; the same call succeeds below once `create` is
  // set.
  EXPECT_FALSE(EditDirectoryFile(path_, {}, AddBob, &error, &warning));
  EXPECT_NE(error.find("no directory file there"), std::string::npos) << error;
  EditOptions create;
  create.create = true;
  ASSERT_TRUE(EditDirectoryFile(path_, create, AddBob, &error, &warning)) << error;
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::optional<Directory> d = LoadDirectory(path_, &error);
  ASSERT_TRUE(d) << error;
  ASSERT_EQ(d->accounts.size(), 1u);
  EXPECT_EQ(d->accounts[0].user, "Bob");
}

TEST_F(DirectoryWriterFile, ReplacesTheFileALinkNamesAndKeepsTheLink) {
  WriteFile(folder_ + "/real.json", original_, 0600);
  // The link's target is relative, so it resolves within the scratch folder, next to the link.
  ASSERT_EQ(symlink("real.json", path_.c_str()), 0);
  std::string error;
  std::string warning;
  ASSERT_TRUE(EditDirectoryFile(path_, {}, AddBob, &error, &warning)) << error;
  struct stat st {};
  // lstat describes the link itself. stat would follow it and report a regular file even with the
  // link intact.
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::optional<Directory> d = LoadDirectory(folder_ + "/real.json", &error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(d->accounts.size(), 2u);
}

TEST_F(DirectoryWriterFile, EveryFailureLeavesTheFileByteForByte) {
  WriteFile(path_, original_, 0640);
  const std::vector<std::string> before = {"users.json"};
  struct Case {
    const char* name;
    WriteStep step;
  };
  const Case steps[] = {{"lock", WriteStep::kLock},       {"read", WriteStep::kRead},
                        {"temp", WriteStep::kCreateTemp}, {"write", WriteStep::kWrite},
                        {"owner", WriteStep::kOwner},     {"sync", WriteStep::kSyncFile},
                        {"rename", WriteStep::kRename}};
  // All cases work on one file. As each failure leaves it unchanged, AddBob starts from the same
  // single account every time.
  for (const Case& c : steps) {
    EditOptions options;
    // The hook is asked with a step and answers true for the one that is to fail, so each round
    // breaks the change at one place.
    options.fault = [&c](WriteStep step) { return step == c.step; };
    std::string error;
    std::string warning;
    EXPECT_FALSE(EditDirectoryFile(path_, options, AddBob, &error, &warning)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_EQ(ReadFile(path_), original_) << c.name;
    // Nothing left behind but the lock file.
    for (const std::string& name : Names()) {
      EXPECT_TRUE(name == "users.json" || name == "users.json.lock") << c.name << ": " << name;
    }
  }

  // An edit that refuses, a change that would not read back, and a file the reader refuses.
  std::string error;
  std::string warning;
  EXPECT_FALSE(EditDirectoryFile(
      path_, {},
      [](Directory* /*d*/, std::string* e) {
        *e = "no";
        return false;
      },
      &error, &warning));
  EXPECT_EQ(error, "no");
  EXPECT_FALSE(EditDirectoryFile(
      path_, {},
      [](Directory* d, std::string* /*e*/) {
        // The edit itself succeeds, but the result holds two accounts named User. The refusal
        // comes from reading the new text back, before the file is replaced.
        d->accounts.push_back(MakeAccount("User", "a second User"));
        return true;
      },
      &error, &warning));
  EXPECT_NE(error.find("would not read back"), std::string::npos) << error;
  EXPECT_NE(error.find("already in the directory"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(path_), original_);

  // This is not JSON, so the reader refuses it. The edit must then stop, not write a fresh
  // directory over text it could not read.
  const std::string broken = "users:\n  - User\n";
  WriteFile(path_, broken, 0640);
  EXPECT_FALSE(EditDirectoryFile(path_, {}, AddBob, &error, &warning));
  EXPECT_NE(error.find("left as it is"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(path_), broken);
}

TEST_F(DirectoryWriterFile, WaitsForAnotherEditorsLockThenGivesUp) {
  WriteFile(path_, original_, 0640);
  // A flock lock belongs to the open file description, so this descriptor blocks another open of
  // the same file even within one process, as a second editor would.
  const int held = open((path_ + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  EditOptions options;
  options.lock_wait = std::chrono::milliseconds(200);
  std::string error;
  std::string warning;
  EXPECT_FALSE(EditDirectoryFile(path_, options, AddBob, &error, &warning));
  EXPECT_NE(error.find("held by another change"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(path_), original_);
  // Closing the only descriptor releases the lock, but the lock file stays. The edit below
  // succeeds with the same options, so it is the held lock that blocks and not the file's
  // existence.
  close(held);
  EXPECT_TRUE(EditDirectoryFile(path_, options, AddBob, &error, &warning)) << error;
}

}  // namespace
}  // namespace host
