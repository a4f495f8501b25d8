// What a login runner asks of the user directory: the account of a name, the answer of its
// password fetches, and a login's outcome (for grace logins). The directory file implements it;
// the login runner sees nothing else of it.
#ifndef VESKAR_HOST_BASE_PASSWORD_SOURCE_H_
#define VESKAR_HOST_BASE_PASSWORD_SOURCE_H_

#include <string_view>

#include "framework.h"

namespace host {

struct Account;

class PasswordSource {
 public:
  virtual ~PasswordSource() = default;
  // Find returns the account of `user` (ASCII case ignored) unless it belongs to another domain
  // than `domain` (empty: any), else nullptr.
  virtual const Account* Find(std::string_view user, std::string_view domain) const = 0;
  // AnswerFor is what every password fetch of the account is answered with, grace logins counted
  // so far taken into account; CountLogin records a login's final outcome. Both thread-safe.
  virtual framework::PasswordAnswer AnswerFor(const Account& account) const = 0;
  virtual void CountLogin(const Account& account, bool authenticated) const = 0;

 protected:
  PasswordSource() = default;
  PasswordSource(const PasswordSource&) = default;
  PasswordSource& operator=(const PasswordSource&) = default;
  PasswordSource(PasswordSource&&) = default;
  PasswordSource& operator=(PasswordSource&&) = default;
};

}  // namespace host

#endif  // VESKAR_HOST_BASE_PASSWORD_SOURCE_H_
