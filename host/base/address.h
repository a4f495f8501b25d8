// The client address of a login or a connection, and the key it is counted under.
#ifndef VESKAR_HOST_BASE_ADDRESS_H_
#define VESKAR_HOST_BASE_ADDRESS_H_

#include <optional>
#include <string>
#include <string_view>

namespace host {

// ClientAddress is the address part of a client's "host:port" or "[v6]:port" (a bare address or a
// name comes back as it is).
std::string ClientAddress(std::string_view client);

// AddressKey is the key an address is counted under: an IPv4 address as written, an IPv6 address
// as its /64 prefix ("2001:db8:1:2::/64", since one host or site is given a /64 and picks its
// addresses in it at will; an IPv4-mapped one as its IPv4 address), nullopt for anything that is
// not an IP address.
std::optional<std::string> AddressKey(std::string_view client);

}  // namespace host

#endif  // VESKAR_HOST_BASE_ADDRESS_H_
