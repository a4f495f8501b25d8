// The method's spine: one call of `veskar` is one exchange with the client-side counterpart.
#ifndef VESKAR_SRC_METHOD_ENTRY_H_
#define VESKAR_SRC_METHOD_ENTRY_H_

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "records.h"
#include "trace/trace.h"
#include "wipe.h"

// The exported entry. Returns 0 once a reply was written and the exchange ended, whatever the
// outcome of the verification; otherwise the code that stopped the exchange.
extern "C" __attribute__((visibility("default"))) int32_t veskar(SessionHandle handle);

// The record buffer holds the client's responses and, after a match, the session key: it is wiped
// whole before it goes back to the heap.
struct WipeAndFree {
  void operator()(uint8_t* p) const {
    SecureWipe(p, VESKAR_RECORD_BUFFER_SIZE);
    std::free(p);
  }
};
// The 3040-byte record buffer of one call, wiped and released exactly once.
using RecordBuffer = std::unique_ptr<uint8_t[], WipeAndFree>;

// GetAuthRequest reads one message into `buffer` (3040 bytes) and tells its form: on 0,
// `*isExtSecurity` is 1 for an AuthRequest_Ext and 0 for an AuthRequest_PreExt.
[[nodiscard]] int32_t GetAuthRequest(SessionHandle handle, uint8_t* buffer, int32_t* isExtSecurity);

// The form routines serve the request in `buffer`. On 0 the reply was written, the exchange
// ended and `buffer` released; otherwise nothing was written and `buffer` is still the caller's.
[[nodiscard]] int32_t ProcessAuthRequestPreExtSecurity(SessionHandle handle, RecordBuffer& buffer);
[[nodiscard]] int32_t ProcessAuthRequestExtSecurity(SessionHandle handle, RecordBuffer& buffer);

// The processing routines decide `status`: 0 when the request was served, 1 when `request` is
// not LSM_REQUEST_AUTHENTICATE (the record is left untouched), -1643 when an argument is missing.
[[nodiscard]] int32_t ProcessAuthRequest_PreExt(SessionHandle handle, AuthRequest_PreExt* info);
[[nodiscard]] int32_t ProcessAuthRequest_Ext(SessionHandle handle, AuthRequest_Ext* info);

#endif  // VESKAR_SRC_METHOD_ENTRY_H_
