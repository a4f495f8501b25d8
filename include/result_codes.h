/* Result codes of the method. 0 is success; each other code is named once, with its meaning.
 * This header compiles as C and as C++. */
#ifndef VESKAR_RESULT_CODES_H_
#define VESKAR_RESULT_CODES_H_

enum {
  kOk = 0,
  /* The response did not match, or the NTLMv2 hash or its proof could not be computed. */
  kWrongPassword = 222,
  /* Passed up by the framework's password call; verification stores it as -223. */
  kPasswordPassThrough = 223,
  kPasswordPassThroughStored = -223,
  /* The framework's own "expired password, no grace logins" answer. */
  kFrameworkBadPassword = -222,
  /* The password has expired and no grace login is left. */
  kErrPasswordExpired = -5042,
  /* Framework codes that get trace lines of their own. */
  kFrameworkPasswordMustChange = -5045,
  kFrameworkPasswordsOff = -1697,
  kFrameworkPasswordsOffToo = -1636,
  /* A service or scratch allocation failed inside the NTLMv2 hash. */
  kErrNoScratch = -1,
  /* The caller's password buffer is smaller than 8 bytes. */
  kErrCapacityTooSmall = -1633,
  /* The record buffer could not be allocated. */
  kErrNoMemory = -1635,
  /* A length is out of range: a message that is no record form, a password longer than its
   * buffer, or a request record whose lengths or names lie outside their fields. */
  kErrBadLength = -1642,
  /* A handle or buffer argument is missing. */
  kErrMissingArgument = -1643,
  /* veskar was called with a null session handle. */
  kErrNullHandle = -1655,
  /* A DES block did not yield 8 bytes. */
  kErrDesLength = -1400,
  /* An MD4 digest was not 16 bytes long. */
  kErrDigestLength = -1416,
};

#endif /* VESKAR_RESULT_CODES_H_ */
