/* Compiling this file as C checks that the public headers are valid C. */
#include "crypto_service_api.h"
#include "dsutil_api.h"
#include "framework_api.h"
#include "records.h"
#include "result_codes.h"

int veskar_c_header_check(void);
int veskar_c_header_check(void) {
  AuthRequest_Ext ext;
  (void)ext;
  return (int)sizeof(AuthRequest_PreExt) + kErrBadLength;
}
