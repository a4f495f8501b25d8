/*
 * Reduces a client's address text to the key it is counted under. AddressKey drops port and
 * brackets through ClientAddress, cuts off an IPv6 zone, then lets inet_pton decide whether the
 * rest is IPv4, IPv6 or no address.
 */
#include "base/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace host {

std::string ClientAddress(std::string_view client) {
  if (!client.empty() && client.front() == '[') {
    // A missing bracket is tolerated: "[::1" gives "::1".
    const size_t close = client.find(']');
    return std::string(
        client.substr(1, close == std::string_view::npos ? client.size() - 1 : close - 1));
  }
  const size_t colon = client.find(':');
  if (colon != std::string_view::npos && client.find(':', colon + 1) == std::string_view::npos) {
    return std::string(client.substr(0, colon));
  }
  return std::string(client);
}

std::optional<std::string> AddressKey(std::string_view client) {
  std::string address = ClientAddress(client);
  if (const size_t zone = address.find('%'); zone != std::string::npos) {
    address.resize(zone);  // fe80::1%eth0: the link's zone is not part of the address
  }
  std::array<uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) {
    return address;
  }
  if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) {
    return std::nullopt;
  }
  std::array<char, INET6_ADDRSTRLEN + 4> text{};
  constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) {
    if (inet_ntop(AF_INET, bytes.data() + 12, text.data(), text.size()) == nullptr) {
      return std::nullopt;
    }
    return std::string(text.data());
  }
  // One site or host is given a /64 and picks its addresses in it at will.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  if (inet_ntop(AF_INET6, bytes.data(), text.data(), text.size()) == nullptr) {
    return std::nullopt;
  }
  return std::string(text.data()) + "/64";
}

}  // namespace host
