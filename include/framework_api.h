/* Operations of the authentication framework that the method calls. The framework loads the
 * method, calls its entry `veskar` once per login with an opaque session handle, and resolves these
 * functions for it from its own process. Codes are signed 32-bit, 0 for success.
 * This header compiles as C and as C++. */
#ifndef VESKAR_FRAMEWORK_API_H_
#define VESKAR_FRAMEWORK_API_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the password buffer handed to LGN_GetPassword, in 16-bit units. */
#define LGN_PASSWORD_UNITS 512
/* Bit of the password flags that marks an expired password. */
#define LGN_PASSWORD_EXPIRED 0x1u
/* Grace-login count that means "unlimited". */
#define LGN_UNLIMITED_GRACE_LOGINS 255

/* Opens the exchange with the client-side counterpart. */
int32_t LGN_Begin(void* handle);
/* Reads one message into `buffer` (room for 3040 bytes) and stores its byte count in `length`. */
int32_t LGN_Read(void* handle, int32_t* length, uint8_t* buffer);
/* Writes `length` bytes of `buffer` to the client. */
int32_t LGN_Write(void* handle, int32_t length, const uint8_t* buffer);
/* Ends the exchange with `code`; the two further arguments are always 0. */
int32_t LGN_End(void* handle, int32_t code, int32_t reserved1, int32_t reserved2);
/* Hands out the user's reversible password as UTF-16LE into `unicodePassword`, which has room for
 * `*passwordLength` units on entry; on success `*passwordLength` holds the password's length in
 * units, `*passwordFlags` its expiry bit and `*graceLogins` the grace logins left. */
int32_t LGN_GetPassword(void* handle, uint32_t* passwordLength, uint8_t* unicodePassword,
                        uint32_t* passwordFlags, uint32_t* otherInfo, int32_t* graceLogins);
/* Non-zero when tracing is on for this session. */
int32_t LGN_TraceEnabled(void* handle);
/* Takes one finished, zero-terminated trace line. */
int32_t LGN_TraceEx(void* handle, const char* text);

#ifdef __cplusplus
}
#endif

#endif /* VESKAR_FRAMEWORK_API_H_ */
