#include "verify/verify.h"

void ORLIMLSMAuthenticate_PreExt(SessionHandle /*handle*/, AuthRequest_PreExt* info) {
  StoreI32(info->status, LSM_STATUS_FAILED);
}

void ORLIMLSMAuthenticate_Ext(SessionHandle /*handle*/, AuthRequest_Ext* info) {
  StoreI32(info->status, LSM_STATUS_FAILED);
}
