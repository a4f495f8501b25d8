// What the host's wiping types leave in freed memory: every heap block freed while a case runs is
// searched for a marker that only the secret carries.
#include "support/freed_blocks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/directory.h"
#include "base/secret.h"

namespace {

// The marker the secrets below are made of.
constexpr std::string_view kMarker = "Xq9!vT4#mW2&pL7";

// FreedHolding counts the freed blocks that held the marker while `run` ran.
template <typename F>
int FreedHolding(F run) {
  const std::span<const uint8_t> marker(reinterpret_cast<const uint8_t*>(kMarker.data()),
                                        kMarker.size());
  return host::testing::FreedBlocksHolding({marker}, run);
}

}  // namespace

namespace host {
namespace {

// A token that grows byte by byte (each growth frees the smaller block holding what came so
// far), is copied and destroyed. A plain vector run the same way shows the search finds it.
template <typename Vector>
void GrowCopyAndDrop() {
  Vector token;
  for (int round = 0; round < 8; ++round) {
    for (const char c : kMarker) {
      token.push_back(static_cast<uint8_t>(c));
    }
  }
  const Vector copy = token;
  token.clear();
  token.shrink_to_fit();
}

TEST(FreedBlocks, TokenBytesAreWipedAsTheyGrowAndGo) {
  EXPECT_GT(FreedHolding(GrowCopyAndDrop<std::vector<uint8_t>>), 0) << "the search finds nothing";
  EXPECT_EQ(FreedHolding(GrowCopyAndDrop<Bytes>), 0) << "a token left in freed memory";
}

// A directory file whose passwords carry the marker, loaded and destroyed: the file's text, the
// parser's decoded copy of each string and the accounts are all freed while the search runs.
// The passwords are written with \u escapes, so that the search finds the decoded copies only:
// the JSON library also keeps the raw characters of the token it reads in a std::vector<char>
// of its own, which no allocator of ours reaches.
TEST(FreedBlocks, DirectoryLoadLeavesNoDecodedPassword) {
  const std::string written = "Xq9\\u0021vT4\\u0023mW2&pL7";  // kMarker, escaped
  std::string long_password;
  std::string long_written;
  for (int i = 0; i < 6; ++i) {
    long_password += kMarker;
    long_written += written;
  }
  const std::string text = "{\"users\": [\n  {\"user\": \"alice\", \"password\": \"" +
                           long_written + "\", \"comment\": \"first\"},\n" +
                           "  {\"user\": \"bob\", \"password\": \"" + written + "\"}\n]}\n";
  char path[] = "/tmp/veskar-freed-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  std::string error;
  const int found = FreedHolding([&] {
    std::optional<Directory> directory = LoadDirectory(path, &error);
    ASSERT_TRUE(directory.has_value()) << error;
    ASSERT_EQ(directory->accounts.size(), 2U);
    EXPECT_EQ(directory->accounts[0].password, long_password);
    EXPECT_EQ(directory->accounts[1].password, kMarker);
  });
  (void)std::remove(path);
  EXPECT_EQ(found, 0) << "a decoded directory password left in freed memory";
}

}  // namespace
}  // namespace host
