#include "password/password.h"

#include <cstring>
#include <span>

#include "result_codes.h"
#include "text/text.h"

namespace {

// Smallest caller buffer that GetTesselPassword serves.
constexpr uint32_t kMinCapacity = 8;

static_assert(decltype(TesselWork::unicodePassword)::size() == (LGN_PASSWORD_UNITS + 1) * 2,
              "room for the zero unit after the largest password the framework may report");
static_assert(decltype(TesselWork::utf8)::size() == 512, "the UTF-8 form's room");

using UnitsSpan = std::span<uint8_t, (LGN_PASSWORD_UNITS + 1) * 2>;
using Utf8Span = std::span<uint8_t, 512>;

// FetchAndConvert asks the framework for the password (into `units`, zero beforehand: the
// framework may report more units than it wrote), applies the expiry rules and writes the UTF-8
// form to `buffer`, through `utf8`. It leaves the password in `units` and `utf8`; their owner
// wipes them.
int32_t FetchAndConvert(SessionHandle handle, uint8_t* buffer, uint32_t capacity, UnitsSpan units,
                        Utf8Span utf8) {
  uint32_t password_length = LGN_PASSWORD_UNITS;
  uint32_t password_flags = 0;
  uint32_t other_info = 0;  // the framework's; never read here
  int32_t grace_logins = 0;
  int32_t result = LGN_GetPassword(handle, &password_length, units.data(), &password_flags,
                                   &other_info, &grace_logins);
  VESKAR_DBG_TraceF(handle, "LGN GetPassword returned %d , grace logins remaining = %d", result,
                    grace_logins);

  if (result != kOk) {
    if (result == kFrameworkBadPassword) {
      VESKAR_Trace(handle,
                   "DSERR_BAD_PASSWORD: Attempted to login using an expired password with all "
                   "grace logins also expired");
      return kErrPasswordExpired;
    }
    VESKAR_TraceF(handle, "Get Tessel Password: LGN_GetPassword failed with error %d ", result);
    return result;
  }

  if ((password_flags & LGN_PASSWORD_EXPIRED) != 0) {
    if (grace_logins == LGN_UNLIMITED_GRACE_LOGINS) {
      VESKAR_Trace(handle, "Password is expired, but unlimited grace logins");
    } else if (grace_logins == 0) {
      VESKAR_Trace(handle, "Password is expired with no grace logins");
      return kErrPasswordExpired;
    } else {
      VESKAR_TraceF(handle, "Password is expired, remaining grace logins:%d", grace_logins);
    }
  }

  // The framework's count decides where the password ends, whatever follows in the buffer. A
  // count of 512 puts the zero unit in the one unit of room beyond what the framework was offered;
  // a larger count has no place in the buffer.
  if (password_length > LGN_PASSWORD_UNITS) {
    VESKAR_TraceF(handle,
                  "Get Tessel Password: LGN_GetPassword reported %u units, more than its buffer "
                  "holds ",
                  password_length);
    return kErrBadLength;
  }
  units[2 * password_length] = 0;
  units[2 * password_length + 1] = 0;

  const int32_t n = ConvertUnicodeToUTF8StringBounded(units, utf8);
  if (n == kUtf8DoesNotFit || static_cast<uint32_t>(n) > capacity) {
    VESKAR_Trace(handle, "Get Tessel Password: Insufficient buffer to store the TP \n ");
    return kErrBadLength;
  }
  // The bytes alone: the caller's buffer is zero-filled, or exactly filled by the password.
  if (n > 0) {
    std::memcpy(buffer, utf8.data(), static_cast<size_t>(n));
  }
  return kOk;
}

// CheckFetch returns the code of a fetch that cannot start, or 0.
int32_t CheckFetch(SessionHandle handle, const uint8_t* buffer, uint32_t capacity) {
  VESKAR_DBG_Trace(handle, "Veskar: Fetch Tessel Password");
  if (handle == nullptr || buffer == nullptr) {
    return kErrMissingArgument;
  }
  if (capacity < kMinCapacity) {
    return kErrCapacityTooSmall;
  }
  return kOk;
}

}  // namespace

int32_t GetTesselPasswordWith(SessionHandle handle, uint8_t* buffer, uint32_t capacity,
                              TesselWork& work) {
  if (const int32_t rc = CheckFetch(handle, buffer, capacity); rc != kOk) {
    return rc;
  }
  work.unicodePassword.Wipe();
  work.utf8.Wipe();
  const int32_t result =
      FetchAndConvert(handle, buffer, capacity, work.unicodePassword.span(), work.utf8.span());
  work.unicodePassword.Wipe();
  work.utf8.Wipe();
  return result;
}

int32_t GetTesselPassword(SessionHandle handle, uint8_t* buffer, uint32_t capacity) {
  if (const int32_t rc = CheckFetch(handle, buffer, capacity); rc != kOk) {
    return rc;
  }
  // Fresh storage: zeroed, and wiped whole when it leaves this scope.
  TesselWork work;
  return FetchAndConvert(handle, buffer, capacity, work.unicodePassword.span(), work.utf8.span());
}

int32_t GetPassword(SessionHandle handle, uint8_t* buffer, uint32_t capacity) {
  if (handle == nullptr || buffer == nullptr) {
    return kErrMissingArgument;
  }
  const int32_t result = GetTesselPassword(handle, buffer, capacity);
  if (result == kErrPasswordExpired || result == kFrameworkPasswordMustChange) {
    VESKAR_Trace(handle, "User's Tessel Password has expired or must be changed.");
    return result;
  }
  if (result == kOk) {
    return kOk;
  }
  if (result == kFrameworkPasswordsOff || result == kFrameworkPasswordsOffToo) {
    VESKAR_Trace(handle, "Tessel Passwords are turned OFF. Same should be enabled");
  }
  VESKAR_TraceF(handle, "Could not get Tessel Password  %d ", result);
  return result;
}
