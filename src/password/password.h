// Retrieval of the user's reversible directory password (the Tessel Password) through the
// framework, with its expiry and grace-login rules.
#ifndef VESKAR_SRC_PASSWORD_PASSWORD_H_
#define VESKAR_SRC_PASSWORD_PASSWORD_H_

#include <cstdint>

#include "common/secret.h"
#include "framework_api.h"
#include "trace/trace.h"

// Working storage of one fetch. It holds copies of the password; both buffers start zeroed and
// are wiped whole when the storage leaves its scope.
struct TesselWork {
  // The framework's UTF-16LE answer, with room for the zero unit after 512 units.
  SecretBuffer<(LGN_PASSWORD_UNITS + 1) * 2> unicodePassword;
  // The UTF-8 form of the password.
  SecretBuffer<512> utf8;
};

// GetTesselPassword fetches the password and writes its UTF-8 bytes, without a zero byte after
// them, to `buffer` (room for `capacity` bytes). It returns 0, or a code with `buffer` unwritten.
[[nodiscard]] int32_t GetTesselPassword(SessionHandle handle, uint8_t* buffer, uint32_t capacity);

// GetTesselPasswordWith is GetTesselPassword over caller-owned working storage, so that a test can
// see that every copy of the password is gone when it returns: it wipes both buffers whole before
// the framework call (the storage may hold anything) and again before it returns.
[[nodiscard]] int32_t GetTesselPasswordWith(SessionHandle handle, uint8_t* buffer,
                                            uint32_t capacity, TesselWork& work);

// GetPassword is the entry of the hash functions: GetTesselPassword with user-facing trace lines
// for some failures. It returns exactly GetTesselPassword's code.
[[nodiscard]] int32_t GetPassword(SessionHandle handle, uint8_t* buffer, uint32_t capacity);

#endif  // VESKAR_SRC_PASSWORD_PASSWORD_H_
