// The address part of a client and the key its logins and connections are counted under.
#include "base/address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace host {
namespace {

TEST(HostAddress, TakesTheHostPart) {
  EXPECT_EQ(ClientAddress("127.0.0.1:52710"), "127.0.0.1");
  EXPECT_EQ(ClientAddress("[::1]:80"), "::1");
  EXPECT_EQ(ClientAddress("::1"), "::1");
  EXPECT_EQ(ClientAddress("helper"), "helper");
}

TEST(HostAddress, KeysIpv6ByItsSlashSixtyFour) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"127.0.0.1:52710", "127.0.0.1"},
      {"[::1]:80", "::/64"},
      {"[2001:db8:aa:bb:1:2:3:4]:443", "2001:db8:aa:bb::/64"},
      {"[fe80::1%eth0]:1", "fe80::/64"},
      {"[::ffff:192.0.2.1]:9", "192.0.2.1"},
      {"helper", std::nullopt},
      {"", std::nullopt},
      {"300.1.1.1:1", std::nullopt},
  };
  for (const auto& [client, key] : cases) {
    EXPECT_EQ(AddressKey(client), key) << client;
  }
}

}  // namespace
}  // namespace host
