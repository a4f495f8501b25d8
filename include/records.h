/* Request and reply records exchanged between the method and its client-side counterpart.
 *
 * Every field is a byte array so that the structures have no padding and alignment 1: a record is
 * read and written in place, at any address, through the little-endian accessors below. Integer
 * fields are signed 32-bit little-endian; names are UTF-16LE ended by a zero unit inside the field.
 * This header compiles as C and as C++. */
#ifndef VESKAR_RECORDS_H_
#define VESKAR_RECORDS_H_

#include <stddef.h>
#include <stdint.h>

#define VESKAR_PREEXT_RECORD_SIZE 2012
#define VESKAR_EXT_RECORD_SIZE 3040
#define VESKAR_RECORD_BUFFER_SIZE 3040

#define LSM_REQUEST_AUTHENTICATE 1
#define LSM_STATUS_FAILED 1
#define LSM_STATUS_AUTHENTICATED 6

#define VESKAR_RESPONSE_FIELD_SIZE 1024
#define VESKAR_LOGIN_NAME_FIELD_SIZE 512
#define VESKAR_DOMAIN_NAME_FIELD_SIZE 128
#define VESKAR_USER_NAME_FIELD_SIZE 272
#define VESKAR_SESSION_KEY_SIZE 32
#define VESKAR_CHALLENGE_SIZE 8

/* The pre-extended-security form: one response. */
typedef struct AuthRequest_PreExt {
  uint8_t domainAuthFlag[4];
  uint8_t request[4];
  uint8_t status[4];
  uint8_t reserved1[4];
  uint8_t errorCode[4];
  uint8_t detailCode[4];
  uint8_t reserved2[4];
  uint8_t serverChallenge[VESKAR_CHALLENGE_SIZE];
  uint8_t ntResponseLength[4];
  uint8_t ntResponse[VESKAR_RESPONSE_FIELD_SIZE];
  uint8_t loginName[VESKAR_LOGIN_NAME_FIELD_SIZE];
  uint8_t domainName[VESKAR_DOMAIN_NAME_FIELD_SIZE];
  uint8_t userName[VESKAR_USER_NAME_FIELD_SIZE];
  uint8_t sessionKey[VESKAR_SESSION_KEY_SIZE];
  uint8_t LMCompatibilityLevel[4];
} AuthRequest_PreExt;

/* The extended-security (NTLMSSP) form: an NT and an LM response with a length each. */
typedef struct AuthRequest_Ext {
  uint8_t domainAuthFlag[4];
  uint8_t request[4];
  uint8_t status[4];
  uint8_t reserved1[4];
  uint8_t errorCode[4];
  uint8_t detailCode[4];
  uint8_t reserved2[4];
  uint8_t serverChallenge[VESKAR_CHALLENGE_SIZE];
  uint8_t ntResponseLength[4];
  uint8_t lmResponseLength[4];
  uint8_t ntResponse[VESKAR_RESPONSE_FIELD_SIZE];
  uint8_t lmResponse[VESKAR_RESPONSE_FIELD_SIZE];
  uint8_t loginName[VESKAR_LOGIN_NAME_FIELD_SIZE];
  uint8_t domainName[VESKAR_DOMAIN_NAME_FIELD_SIZE];
  uint8_t userName[VESKAR_USER_NAME_FIELD_SIZE];
  uint8_t sessionKey[VESKAR_SESSION_KEY_SIZE];
  uint8_t LMCompatibilityLevel[4];
} AuthRequest_Ext;

#ifdef __cplusplus
#define VESKAR_STATIC_ASSERT static_assert
#else
#define VESKAR_STATIC_ASSERT _Static_assert
#endif
#define VESKAR_CHECK_OFFSET(type, field, offset) \
  VESKAR_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " offset")

VESKAR_STATIC_ASSERT(sizeof(AuthRequest_PreExt) == VESKAR_PREEXT_RECORD_SIZE,
                     "pre-extended record size");
VESKAR_STATIC_ASSERT(sizeof(AuthRequest_Ext) == VESKAR_EXT_RECORD_SIZE, "extended record size");
VESKAR_CHECK_OFFSET(AuthRequest_PreExt, domainAuthFlag, 0);
VESKAR_CHECK_OFFSET(AuthRequest_PreExt, request, 4);
VESKAR_CHECK_OFFSET(AuthRequest_PreExt, status, 8);
VESKAR_CHECK_OFFSET(AuthRequest_PreExt, reserved1, 12);
VESKAR_CHECK_OFFSET(AuthRequest_PreExt, errorCode, 16);
VESKAR_CHECK_OFFSET(AuthRequest_PreExt, detailCode, 20);
VESKAR_CHECK_OFFSET(AuthRequest_PreExt, reserved2, 24);
VESKAR_CHECK_OFFSET(AuthRequest_PreExt, serverChallenge, 28);
VESKAR_CHECK_OFFSET(AuthRequest_PreExt, ntResponseLength, 36);
VESKAR_CHECK_OFFSET(AuthRequest_PreExt, ntResponse, 40);
VESKAR_CHECK_OFFSET(AuthRequest_PreExt, loginName, 1064);
VESKAR_CHECK_OFFSET(AuthRequest_PreExt, domainName, 1576);
VESKAR_CHECK_OFFSET(AuthRequest_PreExt, userName, 1704);
VESKAR_CHECK_OFFSET(AuthRequest_PreExt, sessionKey, 1976);
VESKAR_CHECK_OFFSET(AuthRequest_PreExt, LMCompatibilityLevel, 2008);
VESKAR_CHECK_OFFSET(AuthRequest_Ext, domainAuthFlag, 0);
VESKAR_CHECK_OFFSET(AuthRequest_Ext, request, 4);
VESKAR_CHECK_OFFSET(AuthRequest_Ext, status, 8);
VESKAR_CHECK_OFFSET(AuthRequest_Ext, reserved1, 12);
VESKAR_CHECK_OFFSET(AuthRequest_Ext, errorCode, 16);
VESKAR_CHECK_OFFSET(AuthRequest_Ext, detailCode, 20);
VESKAR_CHECK_OFFSET(AuthRequest_Ext, reserved2, 24);
VESKAR_CHECK_OFFSET(AuthRequest_Ext, serverChallenge, 28);
VESKAR_CHECK_OFFSET(AuthRequest_Ext, ntResponseLength, 36);
VESKAR_CHECK_OFFSET(AuthRequest_Ext, lmResponseLength, 40);
VESKAR_CHECK_OFFSET(AuthRequest_Ext, ntResponse, 44);
VESKAR_CHECK_OFFSET(AuthRequest_Ext, lmResponse, 1068);
VESKAR_CHECK_OFFSET(AuthRequest_Ext, loginName, 2092);
VESKAR_CHECK_OFFSET(AuthRequest_Ext, domainName, 2604);
VESKAR_CHECK_OFFSET(AuthRequest_Ext, userName, 2732);
VESKAR_CHECK_OFFSET(AuthRequest_Ext, sessionKey, 3004);
VESKAR_CHECK_OFFSET(AuthRequest_Ext, LMCompatibilityLevel, 3036);

#ifdef __cplusplus

/* LoadI32 reads a signed 32-bit little-endian field, whatever the host's byte order or the
 * field's alignment. */
inline int32_t LoadI32(const uint8_t (&field)[4]) {
  const uint32_t v = static_cast<uint32_t>(field[0]) | (static_cast<uint32_t>(field[1]) << 8) |
                     (static_cast<uint32_t>(field[2]) << 16) |
                     (static_cast<uint32_t>(field[3]) << 24);
  return static_cast<int32_t>(v);
}

/* StoreI32 writes `value` into a signed 32-bit little-endian field. */
inline void StoreI32(uint8_t (&field)[4], int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  field[0] = static_cast<uint8_t>(v);
  field[1] = static_cast<uint8_t>(v >> 8);
  field[2] = static_cast<uint8_t>(v >> 16);
  field[3] = static_cast<uint8_t>(v >> 24);
}
#endif

#endif /* VESKAR_RECORDS_H_ */
