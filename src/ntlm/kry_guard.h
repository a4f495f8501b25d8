// Guards for crypto-service objects. Each
// guard releases only what it created; a key-object guard declared after its context guard is
// destroyed first, which is the order the service expects.
#ifndef VESKAR_SRC_NTLM_KRY_GUARD_H_
#define VESKAR_SRC_NTLM_KRY_GUARD_H_

#include <cstdint>

#include "crypto_service_api.h"

// One context of the crypto service.
class KryContext {
 public:
  KryContext() = default;
  KryContext(const KryContext&) = delete;
  KryContext& operator=(const KryContext&) = delete;
  ~KryContext() {
    if (live_) {
      (void)KRY_DestroyContext(handle_);  // nothing to do about a failed release
    }
  }

  // Create asks the service for the context. After a nonzero code there is nothing to release.
  [[nodiscard]] int32_t Create() {
    int32_t rc = KRY_CreateContext(0, &handle_);
    live_ = (rc == 0);
    return rc;
  }
  KRY_HANDLE get() const { return handle_; }

 private:
  KRY_HANDLE handle_ = 0;
  bool live_ = false;
};

// One key object inside a context.
class KryKeyObject {
 public:
  explicit KryKeyObject(const KryContext& context) : context_(context) {}
  KryKeyObject(const KryKeyObject&) = delete;
  KryKeyObject& operator=(const KryKeyObject&) = delete;
  ~KryKeyObject() {
    if (live_) {
      (void)KRY_DestroyObject(context_.get(), handle_);
    }
  }

  // Inject hands the service a key template of `count` attributes. After a nonzero code there is
  // no key object to release.
  [[nodiscard]] int32_t Inject(const KRY_ATTRIBUTE* key_template, uint32_t count) {
    int32_t rc = KRY_InjectKey(context_.get(), key_template, count, &handle_);
    live_ = (rc == 0);
    return rc;
  }
  KRY_HANDLE get() const { return handle_; }

 private:
  const KryContext& context_;
  KRY_HANDLE handle_ = 0;
  bool live_ = false;
};

#endif  // VESKAR_SRC_NTLM_KRY_GUARD_H_
