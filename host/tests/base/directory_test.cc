// The directory parser and loader against hostile input: every bad text is refused with one line
// naming the file, the line and the field, and none ends the process; and the grace logins a
// directory counts down.
#include "base/directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace host {
namespace {

// Returns only the error line, so an empty result means the text was accepted. The check inside
// ties the two outcomes together for each caller: a directory must come back exactly when no error
// was written. The name "users.json" only labels messages here, since the text is passed in
// directly.
std::string Parse(const std::string& text) {
  std::string error;
  const std::optional<Directory> directory = ParseDirectory(text, "users.json", &error);
  EXPECT_EQ(directory.has_value(), error.empty()) << error;
  return error;
}

std::string Entry(const std::string& fields) {
  return "{\n  \"users\": [\n    {\"user\": \"User\", " + fields + "}\n  ]\n}\n";
}

struct Refusal {
  const char* name;
  // Owned, unlike the two literals around it, because some texts are put together at run time and
  // run to 200000 characters.
  std::string text;
  const char* error;  // the whole line
};

TEST(HostDirectory, RefusesHostileTextsNamingFileLineAndField) {
  // Brackets that are never closed. A parser that recursed once per bracket could exhaust the
  // stack. The expected errors name the first value of the wrong type instead: after "users": the
  // first bracket opens the array and the second is already users[0], which is not an object.
  const std::string deep(200000, '[');
  // In the NUL cases the doubled backslash leaves a JSON escape in the text, so the NUL appears
  // only once the string is decoded. The integer cases go one past each end of int32, and 3.0 is
  // refused although its value is whole. "A" after "a" counts as the same user, and the error
  // gives the later spelling and its line.
  const std::vector<Refusal> cases = {
      {"huge exponent", Entry("\"password\": \"x\", \"grace_logins\": 1e400"),
       "users.json:3: users[0].grace_logins: expected an integer from -2147483648 to 2147483647"},
      {"above int32", Entry("\"password\": \"x\", \"result\": 2147483648"),
       "users.json:3: users[0].result: expected an integer from -2147483648 to 2147483647"},
      {"below int32", Entry("\"password\": \"x\", \"result\": -2147483649"),
       "users.json:3: users[0].result: expected an integer from -2147483648 to 2147483647"},
      {"many digits", Entry("\"password\": \"x\", \"result\": 184467440737095516160000"),
       "users.json:3: users[0].result: expected an integer from -2147483648 to 2147483647"},
      {"fraction", Entry("\"password\": \"x\", \"grace_logins\": 3.0"),
       "users.json:3: users[0].grace_logins: expected an integer from -2147483648 to 2147483647"},
      {"nul in password", Entry("\"password\": \"Pass\\u0000word\""),
       "users.json:3: users[0].password: contains a NUL character (\\u0000), which is refused"},
      {"nul in user", "{\"users\": [{\"user\": \"Us\\u0000er\", \"password\": \"x\"}]}",
       "users.json:1: users[0].user: contains a NUL character (\\u0000), which is refused"},
      {"nul in domain", Entry("\"password\": \"x\", \"domain\": \"\\u0000\""),
       "users.json:3: users[0].domain: contains a NUL character (\\u0000), which is refused"},
      {"deep array as the users", "{\"users\": " + deep,
       "users.json:1: users[0]: expected an object"},
      {"deep array as a field", Entry("\"password\": " + deep),
       "users.json:3: users[0].password: expected a string"},
      {"deep array as the document", deep,
       "users.json:1: users: expected an object with a \"users\" array"},
      {"deep object as a field", Entry("\"comment\": " + std::string(200000, '{')),
       "users.json:3: users[0].comment: expected a string"},
      {"key twice", Entry("\"password\": \"x\", \"password\": \"y\""),
       "users.json:3: users[0].password: appears twice in one object"},
      {"user twice",
       "{\"users\": [{\"user\": \"a\", \"password\": \"x\"},\n"
       "{\"user\": \"A\", \"password\": \"y\"}]}",
       "users.json:2: users[1].user: user \"A\" is already in the directory"},
      {"unknown field", Entry("\"password\": \"x\", \"pin\": 1"),
       "users.json:3: users[0].pin: unknown field (known: user, domain, password, expired, "
       "grace_logins, result, comment)"},
      {"trailing comma", Entry("\"password\": \"x\","),
       "users.json:3: invalid JSON: expected a key string, found '}'"},
      {"raw newline in a string", "{\"users\": [{\"user\": \"a\n\"}]}",
       "users.json:1: invalid JSON: a control character inside a string (write it as an escape)"},
      {"lone surrogate", Entry("\"password\": \"\\ud800x\""),
       "users.json:3: invalid JSON: a high surrogate \\u escape without a low one after it"},
      {"overlong UTF-8", Entry("\"password\": \"\xC0\xAF\""),
       "users.json:3: invalid JSON: a byte that does not begin a UTF-8 character"},
      {"UTF-8 surrogate", Entry("\"password\": \"\xED\xA0\x80\""),
       "users.json:3: invalid JSON: an ill-formed UTF-8 character"},
      {"cut off", "{\"users\": [{\"user\": \"a\"",
       "users.json:1: invalid JSON: "
       "expected ',' or '}', found the end of the text"},
      {"text after", Entry("\"password\": \"x\"") + "{}",
       "users.json:6: invalid JSON: text after the directory's object"},
      {"empty", "", "users.json:1: invalid JSON: expected an object, found the end of the text"},
      {"no users", "{}", "users.json:1: users: expected an object with a \"users\" array"},
      {"no password", Entry("\"expired\": true"),
       "users.json:3: users[0].password: missing (needed unless \"result\" makes the fetch "
       "fail)"},
  };
  for (const Refusal& c : cases) {
    EXPECT_EQ(Parse(c.text), c.error) << c.name;
  }
}

TEST(HostDirectory, RefusesATextAboveTheSizeLimit) {
  // The comment alone fills the limit, so the text around it pushes the total over. The entry is
  // otherwise well formed, which leaves size as the only ground for refusal, and the message
  // carries no line number.
  const std::string text =
      Entry("\"password\": \"x\", \"comment\": \"" + std::string(kMaxDirectorySize, 'c') + "\"");
  EXPECT_EQ(Parse(text), "users.json: the directory is larger than 4194304 bytes");
}

TEST(HostDirectory, ReadsEscapesAndIntegerLimits) {
  std::string error;
  const std::optional<Directory> directory = ParseDirectory(
      "{\"users\": [{\"user\": \"J\\u00fcrgen\", \"domain\": \"D\", \"password\": "
      "\"P\\u00e4ss\\ud83d\\ude00\\\"\\\\\\/\\t\xC3\xA9\", \"grace_logins\": -2147483648, "
      "\"result\": 2147483647, \"expired\": false},"
      " {\"user\": \"z\", \"password\": \"\", \"result\": -0}]}",
      "users.json", &error);
  ASSERT_TRUE(directory) << error;
  ASSERT_EQ(directory->accounts.size(), 2u);
  const Account& a = directory->accounts[0];
  EXPECT_EQ(a.user, "J\xC3\xBCrgen");
  EXPECT_EQ(a.password.view(), "P\xC3\xA4ss\xF0\x9F\x98\x80\"\\/\t\xC3\xA9");
  EXPECT_EQ(a.grace_logins, -2147483648);
  EXPECT_EQ(a.result, 2147483647);
  // The password as UTF-16: P, a-umlaut, s, s, U+1F600 as a surrogate pair, ", \, /, tab,
  // e-acute.
  const std::vector<uint16_t> units = {0x50, 0xE4, 0x73, 0x73, 0xD83D, 0xDE00,
                                       0x22, 0x5C, 0x2F, 0x09, 0xE9};
  framework::PasswordAnswer answer = a.Answer();
  EXPECT_EQ(answer.units, units);
  // The password is 15 bytes in UTF-8 but 11 units in UTF-16, so reserving by byte count would
  // fail here, as would growing the vector step by step past its final size.
  EXPECT_EQ(answer.units.capacity(), units.size());  // allocated once, at its size
  EXPECT_EQ(directory->accounts[1].result, 0);
}

TEST(HostDirectory, TheBuiltInDirectoryParses) {
  const Directory directory = BuiltInDirectory();
  EXPECT_NE(directory.Find("user"), nullptr);
  EXPECT_NE(directory.Find("Grace"), nullptr);
}

// An account with a domain matches that domain in any letter case, or an empty one, but no other.
// An account without a domain matches whatever domain is asked for.
TEST(HostDirectory, FindsByUserAndDomain) {
  std::string error;
  const std::optional<Directory> directory = ParseDirectory(
      R"({"users": [{"user": "User", "domain": "Domain", "password": "x"},
                    {"user": "Any", "password": "y"}]})",
      "users.json", &error);
  ASSERT_TRUE(directory) << error;
  EXPECT_NE(directory->Find("USER", "domain"), nullptr);
  EXPECT_NE(directory->Find("user", ""), nullptr);
  EXPECT_EQ(directory->Find("User", "Other"), nullptr);
  EXPECT_NE(directory->Find("any", "Other"), nullptr);
  EXPECT_EQ(directory->Find("Nobody", "Domain"), nullptr);
}

TEST(HostDirectory, CountsGraceLoginsDownForTheLifeOfTheProcess) {
  std::string error;
  const std::optional<Directory> directory = ParseDirectory(
      R"({"users": [{"user": "Grace", "password": "x", "expired": true, "grace_logins": 3},
                    {"user": "Unlimited", "password": "y", "expired": true, "grace_logins": 255},
                    {"user": "Fresh", "password": "z", "grace_logins": 3}]})",
      "users.json", &error);
  ASSERT_TRUE(directory) << error;
  // These references point into the directory's accounts, so the directory must outlive them.
  const Account& grace = *directory->Find("Grace");
  const Account& unlimited = *directory->Find("Unlimited");
  const Account& fresh = *directory->Find("Fresh");
  directory->CountLogin(grace, false);  // a refused login uses none
  EXPECT_EQ(directory->AnswerFor(grace).grace_logins, 3);
  // Three successful logins take the count from 3 to 0, and the fourth leaves it at 0 rather than
  // -1.
  for (const int32_t left : {2, 1, 0, 0}) {
    directory->CountLogin(grace, true);
    EXPECT_EQ(directory->AnswerFor(grace).grace_logins, left);
  }
  // A copy of the directory (the same process's) shares the count.
  const Directory copy = *directory;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.AnswerFor(*copy.Find("grace")).grace_logins, 0);
  // Three counted logins would bring 255 down to 252 and 3 down to 0. Neither moves: 255 is
  // treated as unlimited, and the other account is not expired.
  for (int i = 0; i < 3; ++i) {
    directory->CountLogin(unlimited, true);
    directory->CountLogin(fresh, true);
  }
  EXPECT_EQ(directory->AnswerFor(unlimited).grace_logins, 255);
  EXPECT_EQ(directory->AnswerFor(fresh).grace_logins, 3);  // not expired: nothing used
}

// Files: a scratch folder per test.
class HostDirectoryFile : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/veskar-directory-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern must be a writable array and is copied to
    // dir_ only afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // rm removes a symlink itself and not its target, which matters because one test links to
    // /dev/zero.
    const std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the mode is set and the path returned.
    std::ofstream(path) << text;
    // Set explicitly because the umask can strip bits at creation: under 077 a file meant to be
    // 0644 would come out as 0600 and draw no warning.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string dir_;
};

TEST_F(HostDirectoryFile, RefusesWhatIsNotARegularFile) {
  const std::string link = dir_ + "/zero.json";
  ASSERT_EQ(symlink("/dev/zero", link.c_str()), 0);
  const std::string fifo = dir_ + "/fifo.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Reading /dev/zero never reaches an end, and a plain open of a FIFO for reading waits for a
  // writer, so a loader that did either before checking the type would hang here. The link is
  // judged by its target but reported under its own path.
  for (const std::string& path : {std::string("/dev/zero"), link, fifo, dir_}) {
    std::string error;
    EXPECT_FALSE(LoadDirectory(path, &error));
    EXPECT_EQ(error, path + ": the directory file is not a regular file");
  }
}

TEST_F(HostDirectoryFile, WarnsOfAFileOthersMayReadAlsoThroughASymlink) {
  const std::string text = Entry("\"password\": \"x\"");
  const std::string open_file = Write("open.json", text, 0644);
  const std::string link = dir_ + "/link.json";
  ASSERT_EQ(symlink(open_file.c_str(), link.c_str()), 0);
  const std::string closed_file = Write("closed.json", text, 0600);
  for (const std::string& path : {open_file, link, closed_file}) {
    std::string error;
    // Each capture must be collected before the next one starts, so both calls stay within one
    // pass of the loop.
    testing::internal::CaptureStderr();
    const std::optional<Directory> directory = LoadDirectory(path, &error);
    const std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(directory) << error;
    // Only the warning depends on the mode; the load succeeds for all three paths. Through the
    // link, the warning names the link and not the file behind it.
    EXPECT_EQ(warned, path == closed_file
                          ? ""
                          : "warning: " + path +
                                ": the directory file holds passwords and is readable by every "
                                "user (chmod o-r)\n");
  }
}

TEST_F(HostDirectoryFile, RefusesAFileAboveTheSizeLimit) {
  // The entry has no password, so parsing it would give a different error. The expected message
  // says "directory file", unlike the parser's own size error, so the loader must refuse the size
  // before it parses.
  const std::string path = Write(
      "big.json", Entry("\"comment\": \"" + std::string(kMaxDirectorySize, 'c') + "\""), 0600);
  std::string error;
  EXPECT_FALSE(LoadDirectory(path, &error));
  EXPECT_EQ(error, path + ": the directory file is larger than 4194304 bytes");
}

}  // namespace
}  // namespace host
