// Small text helpers of veskar-ntlm-auth: names, hexadecimal arguments and log fields.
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
// nullopt for anything else.
std::optional<std::u16string> Utf8ToUtf16Strict(std::string_view utf8);

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// ParseHexExact parses exactly `size` bytes of hexadecimal digits (either case, nothing else).
bool ParseHexExact(std::string_view text, std::span<uint8_t> out);

// UpperHex renders bytes as upper-case hexadecimal, as ntlm_auth prints keys.
std::string UpperHex(std::span<const uint8_t> bytes);

// Quoted puts a name between double quotes for a log line, with quotes, backslashes and control
// characters escaped.
std::string Quoted(std::string_view text);

// NowUtc is the time of a log line: 2026-12-24T01:02:03.456Z.
std::string NowUtc();

// Printable escapes line ends of a trace line.
std::string Printable(std::string_view line);

// WriteLog writes one log line on standard error, "TIME SOURCE TEXT", then the method's trace
// lines (each "trace: ...") when `trace` is given, and flushes it. Never a secret in `text`.
void WriteLog(std::string_view source, std::string_view text,
              const std::vector<std::string>* trace = nullptr);

}  // namespace host::helper

#endif  // VESKAR_HOST_HELPER_TEXT_H_
