/*
 * Runs one authentication exchange with the framework: begin, read one record, decide, write the
 * record back as the reply, end. The size of the message picks one of two record layouts, and the
 * templates take both through the same steps with a different verify routine. One heap buffer
 * carries request and reply, so the verdict travels in the record's status field, while return
 * codes tell whether the request was served. Once LGN_Begin has succeeded, LGN_End is called once:
 * by the form routine when it returns kOk, otherwise by veskar.
 */
#include "method/entry.h"

#include "framework_api.h"
#include "result_codes.h"
#include "verify/verify.h"

namespace {

// Reply size of each form.
template <typename Record>
constexpr int32_t kReplySize = static_cast<int32_t>(sizeof(Record));

// verify returns nothing, so a refused logon still yields kOk here and shows only in info->status.
template <typename Record>
int32_t ProcessAuthRequest(SessionHandle handle, Record* info,
                           void (*verify)(SessionHandle, Record*)) {
  VESKAR_DBG_Trace(handle, "Veskar: Entering ProcessAuthRequest");
  if (handle == nullptr || info == nullptr) {
    return kErrMissingArgument;
  }
  if (LoadI32(info->request) != LSM_REQUEST_AUTHENTICATE) {
    return 1;
  }
  if (LoadI32(info->domainAuthFlag) == 1) {
    StoreI32(info->status, LSM_STATUS_AUTHENTICATED);
    VESKAR_DBG_Trace(handle, "LSMAuthenticate() domain authentication successful");
  } else {
    verify(handle, info);
  }
  if (LoadI32(info->status) == LSM_STATUS_AUTHENTICATED) {
    VESKAR_DBG_Trace(handle, "LSMAuthenticate() returned Success");
  }
  return kOk;
}

template <typename Record>
int32_t ProcessAuthRequestSecurity(SessionHandle handle, RecordBuffer& buffer,
                                   int32_t (*process)(SessionHandle, Record*)) {
  // The buffer comes from malloc, which creates the record object implicitly.
  auto* info = reinterpret_cast<Record*>(buffer.get());
  VESKAR_DBG_TraceF(handle, "info->request = %d", LoadI32(info->request));
  const int32_t r = process(handle, info);
  VESKAR_TraceF(handle, "ProcessAuthRequest returned %d <%x>", r, Hex(r));
  if (r != kOk) {
    VESKAR_TraceF(handle, "Veskar: Size of the buffer being passed to failure LGN_Write: %d\n",
                  VESKAR_RECORD_BUFFER_SIZE);
    // No LGN_End here: veskar ends the exchange with this code, and a call here would end it
    // twice.
    return r;
  }
  VESKAR_TraceF(handle, "Veskar: Size of the buffer being passed to success LGN_Write: %d\n",
                kReplySize<Record>);
  // Sends the record's own size, not the whole buffer, so bytes past the record stay here.
  if (const int32_t w = LGN_Write(handle, kReplySize<Record>, buffer.get()); w != 0) {
    VESKAR_TraceF(handle, "WriteReply (LGN_Write) failed %d <%x>", w, Hex(w));
  }
  // info points into buffer, so the status must be read before the reset below.
  const bool authenticated = LoadI32(info->status) == LSM_STATUS_AUTHENTICATED;
  (void)LGN_End(handle, authenticated ? 0 : -1, 0, 0);
  buffer.reset();
  return kOk;
}

}  // namespace

int32_t GetAuthRequest(SessionHandle handle, uint8_t* buffer, int32_t* isExtSecurity) {
  if (handle == nullptr || buffer == nullptr || isExtSecurity == nullptr) {
    return kErrMissingArgument;
  }
  int32_t length;  // set by the framework
  if (const int32_t c = LGN_Read(handle, &length, buffer); c != 0) {
    VESKAR_TraceF(handle, "Veskar: GetAuthRequest: first LGN_Read failed with fatal error %d <%x>",
                  c, Hex(c));
    return c;
  }
  // Only an exact size is accepted: one byte more or less than either record gives kErrBadLength
  // and leaves *isExtSecurity unwritten.
  if (length == VESKAR_EXT_RECORD_SIZE) {
    *isExtSecurity = 1;
    return kOk;
  }
  if (length == VESKAR_PREEXT_RECORD_SIZE) {
    *isExtSecurity = 0;
    return kOk;
  }
  VESKAR_TraceF(handle, "Error : GetAuthRequest Size of data received from LCM: %d", length);
  return kErrBadLength;
}

int32_t ProcessAuthRequest_PreExt(SessionHandle handle, AuthRequest_PreExt* info) {
  return ProcessAuthRequest(handle, info, &ORLIMLSMAuthenticate_PreExt);
}

int32_t ProcessAuthRequest_Ext(SessionHandle handle, AuthRequest_Ext* info) {
  return ProcessAuthRequest(handle, info, &ORLIMLSMAuthenticate_Ext);
}

int32_t ProcessAuthRequestPreExtSecurity(SessionHandle handle, RecordBuffer& buffer) {
  return ProcessAuthRequestSecurity<AuthRequest_PreExt>(handle, buffer, &ProcessAuthRequest_PreExt);
}

int32_t ProcessAuthRequestExtSecurity(SessionHandle handle, RecordBuffer& buffer) {
  return ProcessAuthRequestSecurity<AuthRequest_Ext>(handle, buffer, &ProcessAuthRequest_Ext);
}

extern "C" int32_t veskar(SessionHandle handle) {
  if (handle == nullptr) {
    return kErrNullHandle;
  }
  // Allocated before LGN_Begin, so a failed allocation leaves no exchange to end.
  RecordBuffer buffer(static_cast<uint8_t*>(std::malloc(VESKAR_RECORD_BUFFER_SIZE)));
  if (!buffer) {
    return kErrNoMemory;
  }
  if (const int32_t c = LGN_Begin(handle); c != 0) {
    VESKAR_TraceF(handle, "Veskar: LGN_Begin failed %d <%x>\r\n", c, Hex(c));
    return c;
  }
  VESKAR_DBG_Trace(handle, "Entering GetAuthRequest()");
  int32_t isExtSecurity = 0;
  if (const int32_t c = GetAuthRequest(handle, buffer.get(), &isExtSecurity); c != 0) {
    VESKAR_TraceF(handle, "Veskar: GetAuthRequest failed %d <%x>", c, Hex(c));
    (void)LGN_End(handle, c, 0, 0);
    return c;
  }
  const int32_t r = isExtSecurity == 1 ? ProcessAuthRequestExtSecurity(handle, buffer)
                                       : ProcessAuthRequestPreExtSecurity(handle, buffer);
  // On kOk the form routine has already ended the exchange. A request other than
  // LSM_REQUEST_AUTHENTICATE gives r = 1: no reply is written, and LGN_End receives 1.
  if (r == kOk) {
    return kOk;
  }
  (void)LGN_End(handle, r, 0, 0);
  return r;
}
