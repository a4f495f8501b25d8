/* The directory utility library. This header compiles as C and as C++. */
#ifndef VESKAR_DSUTIL_API_H_
#define VESKAR_DSUTIL_API_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* DSunilen returns the number of 16-bit units (stored low byte first, at any alignment) before
 * the first zero unit of `unicodeString`. */
uint32_t DSunilen(const void* unicodeString);

#ifdef __cplusplus
}
#endif

#endif /* VESKAR_DSUTIL_API_H_ */
