// The host's text helpers: strict UTF-8 <-> UTF-16, ASCII case, log quoting, hexadecimal
// arguments, and the one table from the method's result codes (include/result_codes.h) to what
// the programs say of them.
#ifndef VESKAR_HOST_BASE_TEXT_H_
#define VESKAR_HOST_BASE_TEXT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// Utf8ToUtf16 decodes UTF-8 (shortest forms, no surrogates, at most U+10FFFF) and returns
// nullopt for anything else. Utf16ToUtf8 renders units for logs and lookups; unpaired surrogates
// become U+FFFD. Utf8ToUtf16's result is allocated once, so that a password decoded with it
// leaves no copy behind in freed memory.
std::optional<std::u16string> Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view units);

// HexDigit is the value of one hexadecimal digit (either case), or -1.
int HexDigit(char c);

// EqualsIgnoringAsciiCase compares names and schemes as the directory and HTTP do: ASCII letters
// without regard to case, every other byte exactly. LowerAscii lowers ASCII letters only.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);
std::string LowerAscii(std::string_view text);

// QuoteForLog quotes text for a log line: in double quotes, with '"' and '\' escaped and control
// characters as \xHH.
std::string QuoteForLog(std::string_view text);

// ParseHexExact parses exactly `size` bytes of hexadecimal digits (either case, nothing else).
bool ParseHexExact(std::string_view text, std::span<uint8_t> out);

// UpperHex renders bytes as upper-case hexadecimal, as ntlm_auth prints keys.
std::string UpperHex(std::span<const uint8_t> bytes);

// What the programs say of one of the method's result codes (an errorCode).
struct ResultText {
  int32_t code;
  const char* meaning;    // veskar-host's explanation
  const char* nt_status;  // the NT status of a refusal with it (ntlm_auth's protocols)
  const char* failure;    // ntlm_auth's line for a refused MS-CHAP check with it
};

// TextOfResult is the row of `code`, or the row of codes passed through from the framework or the
// crypto service.
const ResultText& TextOfResult(int32_t code);

}  // namespace host

#endif  // VESKAR_HOST_BASE_TEXT_H_
