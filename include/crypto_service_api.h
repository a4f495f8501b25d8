/* Operations of the crypto service: single-block DES encryption and MD4 digests, each in a
 * context of its own. Every operation returns a signed 32-bit code, 0 for success.
 * This header compiles as C and as C++. */
#ifndef VESKAR_CRYPTO_SERVICE_API_H_
#define VESKAR_CRYPTO_SERVICE_API_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t KRY_HANDLE;

/* An algorithm: its DER-encoded object identifier, and a pointer to its parameters. */
typedef struct KRY_ALGORITHM {
  const uint8_t* oid;
  uint32_t oidLength;
  const void* parameters;
  uint32_t parametersLength;
} KRY_ALGORITHM;

/* One attribute of a key template. */
typedef struct KRY_ATTRIBUTE {
  uint32_t type;
  const void* value;
  uint32_t valueLength;
} KRY_ATTRIBUTE;

/* Attribute types of a key template. */
#define KRY_ATTR_ALGORITHM 0x0100u /* value: DER object identifier of the key's algorithm */
#define KRY_ATTR_KEY_BITS 0x0101u  /* value: uint32_t, the key size in bits */
#define KRY_ATTR_KEY_VALUE 0x0102u /* value: the key bytes */
#define KRY_ATTR_CLASS 0x0103u     /* value: uint32_t, KRY_CLASS_SECRET_KEY */
#define KRY_ATTR_SENSITIVE 0x0104u /* value: uint32_t, non-zero: never exported */
#define KRY_ATTR_ENCRYPT 0x0105u   /* value: uint32_t, non-zero: may encrypt */
#define KRY_CLASS_SECRET_KEY 4u

/* DER object identifiers of the service, 13 bytes each (tag, length, 11 bytes of arcs), as
 * initializers: 1.3.6.1.4.1.99999.1.1.1 (single DES, ECB) and 1.3.6.1.4.1.99999.1.2.1 (MD4). */
#define KRY_OID_LENGTH 13u
#define KRY_OID_DES_ECB_INIT \
  { 0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x86, 0x8D, 0x1F, 0x01, 0x01, 0x01 }
#define KRY_OID_MD4_INIT \
  { 0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x86, 0x8D, 0x1F, 0x01, 0x02, 0x01 }
/* Single DES takes one parameter block of 8 zero bytes (the IV of a one-block ECB run). */
#define KRY_DES_PARAMETERS_LENGTH 8u

/* Non-zero codes of the service. */
#define KRY_ERR_BAD_HANDLE (-1900)
#define KRY_ERR_BAD_ARGUMENT (-1901)
#define KRY_ERR_NO_MEMORY (-1902)
#define KRY_ERR_BAD_ALGORITHM (-1903)
#define KRY_ERR_BAD_TEMPLATE (-1904)
#define KRY_ERR_NOT_INITIALIZED (-1905)
#define KRY_ERR_BUFFER_TOO_SMALL (-1906)
#define KRY_ERR_KEY_USAGE (-1907) /* the key object may not serve this operation */

int32_t KRY_Init(const void* moduleId);
int32_t KRY_CreateContext(uint32_t flags, KRY_HANDLE* context);
int32_t KRY_DestroyContext(KRY_HANDLE context);
int32_t KRY_InjectKey(KRY_HANDLE context, const KRY_ATTRIBUTE* keyTemplate, uint32_t count,
                      KRY_HANDLE* keyObject);
int32_t KRY_DestroyObject(KRY_HANDLE context, KRY_HANDLE keyObject);
int32_t KRY_DataEncryptInit(KRY_HANDLE context, const KRY_ALGORITHM* algorithm,
                            KRY_HANDLE keyObject);
int32_t KRY_Encrypt(KRY_HANDLE context, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                    uint32_t* outputLength);
int32_t KRY_DigestInit(KRY_HANDLE context, const KRY_ALGORITHM* algorithm);
int32_t KRY_Digest(KRY_HANDLE context, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                   uint32_t* outputLength);

#ifdef __cplusplus
}
#endif

#endif /* VESKAR_CRYPTO_SERVICE_API_H_ */
