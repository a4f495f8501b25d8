// Verification of the client's responses against the user's password hashes.
#ifndef VESKAR_SRC_VERIFY_VERIFY_H_
#define VESKAR_SRC_VERIFY_VERIFY_H_

#include <cstdint>

#include "records.h"
#include "trace/trace.h"

// Set in the key flags when the match came from an NTLMv2 or LMv2 check.
inline constexpr uint32_t V2_KEY_FLAG = 0x100;

// The verification routines decide `status` (6 or 1) and write `errorCode`, `detailCode` and, on a
// match, `sessionKey`. They write no other field and read nothing outside a field.
void ORLIMLSMAuthenticate_PreExt(SessionHandle handle, AuthRequest_PreExt* info);
void ORLIMLSMAuthenticate_Ext(SessionHandle handle, AuthRequest_Ext* info);

#endif  // VESKAR_SRC_VERIFY_VERIFY_H_
