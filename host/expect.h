// What the method answers to a login, worked out from its verification rules alone: which checks
// run in the NT and LM passes, which of them match, and what each leaves in the reply.
#ifndef VESKAR_HOST_EXPECT_H_
#define VESKAR_HOST_EXPECT_H_

#include <cstdint>

#include "directory.h"
#include "ntlm_client.h"

namespace host {

struct Expected {
  int32_t status;
  int32_t error_code;
  int32_t detail_code;
  int fetches;   // password fetches
  bool key_set;  // sessionKey carries ExpectedSessionKey(login)
};

// Expect returns the outcome of `login` when the directory answers every fetch with `account`
// and the client used `password_right` (the directory's password) or not.
Expected Expect(const ntlm_client::Login& login, const Account& account, bool password_right);

}  // namespace host

#endif  // VESKAR_HOST_EXPECT_H_
