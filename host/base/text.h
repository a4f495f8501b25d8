// Small text helpers of veskar-ntlm-auth: names and hexadecimal arguments.
#ifndef VESKAR_HOST_HELPER_TEXT_H_
#define VESKAR_HOST_HELPER_TEXT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host::helper {

// Utf8ToUtf16Strict decodes UTF-8 (shortest forms, no surrogates, at most U+10FFFF) and returns
// nullopt for anything else. The result is allocated once, so that a password decoded with it
// leaves no copy behind in freed memory.
std::optional<std::u16string> Utf8ToUtf16Strict(std::string_view utf8);

// HexDigit is the value of one hexadecimal digit (either case), or -1.
int HexDigit(char c);

// ParseHexExact parses exactly `size` bytes of hexadecimal digits (either case, nothing else).
bool ParseHexExact(std::string_view text, std::span<uint8_t> out);

// UpperHex renders bytes as upper-case hexadecimal, as ntlm_auth prints keys.
std::string UpperHex(std::span<const uint8_t> bytes);

}  // namespace host::helper

#endif  // VESKAR_HOST_HELPER_TEXT_H_
