// The outcome a login through the method must have, worked out from the request record and the
// framework's script alone with the independent NTLM client: which password each fetch yields,
// which response kinds the record's lengths and level admit, whether the response is right for a
// candidate hash, and the session key a match carries. Shared by the concurrency test, the soak and
// the exchange fuzzer.
#ifndef VESKAR_TESTS_CONCURRENCY_OUTCOME_H_
#define VESKAR_TESTS_CONCURRENCY_OUTCOME_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "framework.h"
#include "ntlm_client.h"

namespace outcome {

// FetchedPassword returns the password that one LGN_GetPassword answer gives the method, or nullopt
// when the fetch fails: a nonzero result, an expired password without grace logins, a reported
// length beyond the 512 units offered, or a UTF-8 form longer than 512 bytes.
std::optional<std::u16string> FetchedPassword(const framework::PasswordAnswer& answer);

// Cesu8 is the method's UTF-8 form of UTF-16 units: 1, 2 or 3 bytes per unit, each surrogate on
// its own.
std::string Cesu8(std::u16string_view units);

// FormOfLength returns the record form a message of `length` bytes names, or nullopt.
std::optional<ntlm_client::Form> FormOfLength(size_t length);

// WithinLimits tells whether both response lengths are at most 1024 and both names end inside
// their fields.
bool WithinLimits(ntlm_client::Form form, std::span<const uint8_t> record);

// RightUnder returns the session key a match yields when the record's response is right for
// `hash` in pass `pass` (1: the NT hash, 2: the LM hash), following the checks the lengths and
// the level admit in that pass, in their order; nullopt when no admitted check matches.
std::optional<ntlm_client::SessionKey> RightUnder(ntlm_client::Form form,
                                                  std::span<const uint8_t> record,
                                                  const ntlm_client::Hash16& hash, int pass);

// The candidate hash of pass `pass` (1: NT hash of the first fetch, 2: LM hash of the second),
// nullopt when that fetch fails.
std::optional<ntlm_client::Hash16> CandidateOf(const framework::Session& script, int pass);

// What one call of the method must do for a script (message, results and password answers).
struct Expected {
  int32_t result = 0;    // what veskar returns
  bool replied = false;  // LGN_Write called with the record
  int end_calls = 0;
  int32_t end_code = 0;
  // With a reply:
  int32_t status = 0;
  int fetches = 0;
  std::optional<ntlm_client::SessionKey> key;  // nullopt: sessionKey comes back as sent
};

// Predict works out the outcome with a crypto service that does not fail.
Expected Predict(const framework::Session& script);

// Check compares what the method did in `done` (the script, run once) with Predict and returns
// an empty string, or what differs. With `crypto_faults` the verification may fail where it would
// have matched: then a status of 6 must still be right for the pass it came from, and the key
// either the expected one or untouched.
std::string Check(const framework::Session& done, int32_t result, bool crypto_faults = false);

}  // namespace outcome

#endif  // VESKAR_TESTS_CONCURRENCY_OUTCOME_H_
