// The outcome a login through the method must have, worked out from the request record and the
// framework's script alone with the independent NTLM client: what each password fetch yields,
// which checks the record's lengths, form and level admit in each pass, whether the response is
// right for the pass's hash, the codes each failed check leaves and the session key a match
// carries. The one statement of the verification rules outside the method; the hand-written cases
// of tests/verify/login_test.cc check it. Used by the tests, the soak, the fuzzers and the host's
// demo.
#ifndef VESKAR_TESTING_ORACLE_ORACLE_H_
#define VESKAR_TESTING_ORACLE_ORACLE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "framework.h"
#include "ntlm_client.h"

namespace oracle {

// What one password fetch gives the method: a code other than 0 ends the verification with it.
struct Fetched {
  int32_t code = 0;
  std::u16string password;  // with code 0
};

// FetchOf returns what fetch `fetch` (1 or 2) of `script` yields: the framework's code (with -222
// as -5042), -5042 for an expired password without grace logins, -1642 for a reported length
// beyond the 512 units offered or a UTF-8 form longer than 512 bytes, -1697 when the script has
// no password answers; else the password up to the reported length or its first zero unit.
Fetched FetchOf(const framework::Session& script, int fetch);

// Cesu8 is the method's UTF-8 form of UTF-16 units: 1, 2 or 3 bytes per unit, each surrogate on
// its own.
std::string Cesu8(std::u16string_view units);

// FormOfLength returns the record form a message of `length` bytes names, or nullopt.
std::optional<ntlm_client::Form> FormOfLength(size_t length);

// IsResultByte tells whether the byte at `offset` of a record of `form` belongs to a field the
// method may write in its reply: status, errorCode, detailCode, sessionKey.
bool IsResultByte(ntlm_client::Form form, size_t offset);

// FirstChangedByte returns the first offset at which `reply` differs from `request` outside the
// result fields (or where one of them ends first); nullopt when only result bytes differ.
// `request` must have the length of a record form.
std::optional<size_t> FirstChangedByte(std::span<const uint8_t> request,
                                       std::span<const uint8_t> reply);

// What one call of the method must do for a script (message, results and password answers).
struct Expected {
  int32_t result = 0;    // what veskar returns
  bool replied = false;  // LGN_Write called with the record
  int end_calls = 0;
  int32_t end_code = 0;
  // With a reply:
  int32_t status = 0;
  int32_t error_code = 0;
  int32_t detail_code = 0;
  int fetches = 0;
  std::optional<ntlm_client::SessionKey> key;  // nullopt: sessionKey comes back as sent
};

// Predict works out the outcome with a crypto service that does not fail.
Expected Predict(const framework::Session& script);

// RightUnder returns the session key of a match when the record's response is right for the hash
// of fetch `pass` (1: the NT hash of the password, 2: its LM hash) in one of the checks that pass
// admits; nullopt when none matches or the fetch fails.
std::optional<ntlm_client::SessionKey> RightUnder(const framework::Session& script, int pass);

// Check compares what the method did in `done` (the script, run once) with Predict and returns
// an empty string, or what differs. With `crypto_faults` the verification may fail where it would
// have matched: then a status of 6 must still be right for the pass it came from, and the key
// either the expected one or untouched.
std::string Check(const framework::Session& done, int32_t result, bool crypto_faults = false);

}  // namespace oracle

#endif  // VESKAR_TESTING_ORACLE_ORACLE_H_
