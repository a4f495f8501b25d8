/*
 * Checks a client's NTLM response against hashes of the user's password and writes the verdict,
 * codes and session key back into the caller's record. Run first tests the record's lengths and
 * names, then makes up to two passes, with the NT hash and then the LM hash as candidate. In each
 * pass the response length, the compatibility level and the pass decide which check runs. A match
 * ends the passes, and the session key is then derived from what that pass left in the shared work
 * state, so nothing may clear that state in between.
 */
#include "verify/verify.h"

#include <cstring>
#include <span>
#include <type_traits>

#include "common/secret.h"
#include "dsutil_api.h"
#include "ntlm/ntlm.h"
#include "result_codes.h"

namespace {

constexpr int32_t kTryNtHash = 1;
constexpr int32_t kTryLmHash = 2;
constexpr int32_t kNoFurtherPass = 0;

// The work state of one verification, held in a Secret: it starts zeroed and is wiped whole when
// the call ends, whichever way it ends.
struct VerifyWork {
  uint8_t pwHash[kPwHashSize];
  // GetMD4Hash needs this zero-filled. Only the NT pass uses it, and that pass runs first and
  // once, so the zeros from Secret still stand.
  uint8_t passwordBuf[kPasswordBufferSize];
  // v2Hash and hmacResponse outlive the check that computes them: after a version 2 match
  // WriteSessionKey derives the key from both.
  uint8_t v2Hash[kHashSize];
  uint8_t hmacResponse[kHashSize];
  uint8_t computedResponse[24];
  uint8_t sessionKeyBuf[VESKAR_SESSION_KEY_SIZE];
  uint8_t hashOfHash[kPwHashSize];
};

// Selects the record type at compile time. Code under a false `if constexpr` is discarded, so
// fields named only in Ext branches need not exist in the other record.
template <typename R>
constexpr bool kIsExt = std::is_same_v<R, AuthRequest_Ext>;

// NameUnits returns the number of units before the zero unit of a name field, or -1 when the field
// holds no zero unit.
template <size_t N>
int32_t NameUnits(const uint8_t (&field)[N]) {
  // Steps by whole units, so zero bytes of two neighbouring units are not taken for the end: in 41
  // 00 00 01 the zeros belong to units 0x0041 and 0x0100. An odd last byte is not read.
  for (size_t i = 0; i + 1 < N; i += 2) {
    if (field[i] == 0 && field[i + 1] == 0) {
      return static_cast<int32_t>(i / 2);
    }
  }
  return -1;
}

// The verification of one record: the passes, the checks and the session key.
template <typename R>
class Verification {
 public:
  Verification(SessionHandle handle, R* info) : handle_(handle), info_(info) {}

  void Run() {
    level_ = LoadI32(info_->LMCompatibilityLevel);
    // Failure is stored first, so a path that runs no check still ends as failed. With plen_ 16
    // and level_ 4, for example, neither pass has a check to run.
    StoreI32(info_->status, LSM_STATUS_FAILED);
    plen_ = LoadI32(info_->ntResponseLength);
    if (!WithinLimits()) {
      VESKAR_Trace(handle_, "Veskar: request record outside its field limits, not verified ");
      Fail(kErrBadLength, 0);
      return;
    }
    // Both names hold their zero unit inside the field (checked above), so DSunilen stays there.
    user_bytes_ = static_cast<size_t>(DSunilen(info_->userName)) * 2;
    domain_bytes_ = static_cast<size_t>(DSunilen(info_->domainName)) * 2;

    int32_t auth_to_try = kTryNtHash;
    int32_t next_auth_to_try = kNoFurtherPass;
    // auth_to_try goes from kTryNtHash to kTryLmHash to kNoFurtherPass, so there are at most two
    // passes. Fail does not end the loop: the LM pass can still match after the NT pass failed.
    while (is_auth_ == 0 && auth_to_try != kNoFurtherPass) {
      // Removes the NT hash of the first pass, so that the LM pass also starts from zeros.
      SecureWipe(work_->pwHash, sizeof work_->pwHash);
      VESKAR_DBG_TraceF(handle_,
                        "\n Veskar : Compute pw hash, plen %d ,authToTry : %d , isAuth %d "
                        "LMCompatibilityLevel %d",
                        plen_, auth_to_try, is_auth_, level_);
      int32_t rc;
      if (auth_to_try == kTryNtHash) {
        next_auth_to_try = kTryLmHash;
        VESKAR_DBG_Trace(handle_, "\t *** Veskar :  NTLMV1 GetMD4 Hash ");
        rc = GetMD4Hash(handle_, std::span(work_->pwHash), std::span(work_->passwordBuf));
      } else {
        next_auth_to_try = kNoFurtherPass;
        VESKAR_DBG_Trace(handle_, "\t *** Veskar: Computing NTLMV2 GetLMHash");
        rc = GetLMHash(handle_, std::span(work_->pwHash));
      }
      // Stored on success too, which replaces an error code left by the first pass.
      StoreI32(info_->errorCode, rc);
      if (rc != kOk) {
        if (auth_to_try == kTryNtHash) {
          VESKAR_TraceF(handle_, "Veskar: NTLMV1 GetMD4 Hash returned error: %d \r\n", rc);
        } else {
          VESKAR_TraceF(handle_, "Veskar: NTLMV2 GetLMHash returned error: %d \r\n", rc);
        }
        // A hash that cannot be obtained ends the verification: after a failed NT fetch the LM
        // pass is not tried.
        Fail(rc == kPasswordPassThrough ? kPasswordPassThroughStored : rc, 0);
        return;
      }

      bool matched = false;
      // Lengths 17 to 23 and above 24 go to CheckNtlmV2 at any level. Length 24 goes to
      // Check24Byte up to level 4; at level 5 it has only CheckLmV2 below. Shorter responses are
      // checked only in the LM pass, up to level 3.
      if (plen_ > 16 && plen_ != 24) {
        matched = CheckNtlmV2();
      } else if (level_ <= 4 && plen_ == 24) {
        matched = Check24Byte();
      } else if (auth_to_try == kTryLmHash && level_ <= 3) {
        matched = CheckPreNtLm();
      }
      // The result can be dropped because Match has already set is_auth_, which the loop tests.
      if (!matched && plen_ == 24) {
        (void)CheckLmV2();
      }
      auth_to_try = next_auth_to_try;
    }

    if (is_auth_ != 0) {
      VESKAR_DBG_Trace(handle_, "Veskar: pmatch done now tree login ");
      WriteSessionKey();
    }
  }

 private:
  // Must pass before the lengths are used: ComputeProof's slice of ntResponse ends at byte plen_,
  // and span's subspan does not check its bounds. An empty name passes with 0 units.
  bool WithinLimits() const {
    if (plen_ > VESKAR_RESPONSE_FIELD_SIZE) {
      return false;
    }
    if constexpr (kIsExt<R>) {
      if (LoadI32(info_->lmResponseLength) > VESKAR_RESPONSE_FIELD_SIZE) {
        return false;
      }
    }
    return NameUnits(info_->userName) >= 0 && NameUnits(info_->domainName) >= 0;
  }

  void Fail(int32_t error_code, int32_t detail_code) {
    StoreI32(info_->status, LSM_STATUS_FAILED);
    StoreI32(info_->errorCode, error_code);
    StoreI32(info_->detailCode, detail_code);
  }

  // Match records a matching response and returns true, which the checks pass on.
  bool Match(uint32_t flags) {
    StoreI32(info_->status, LSM_STATUS_AUTHENTICATED);
    is_auth_ = 1;
    // V2_KEY_FLAG sends WriteSessionKey down its HMAC path; 0 leaves it on the hash-of-hash path.
    key_flags_ |= flags;
    return true;
  }

  std::span<const uint8_t, kHashSize> Candidate() const {
    return std::span(work_->pwHash).template first<kHashSize>();
  }
  std::span<const uint8_t, 8> ServerChallenge() const {
    return std::span<const uint8_t, 8>(info_->serverChallenge);
  }
  // Called only from Ext branches, so this member is not instantiated for the other record type.
  std::span<const uint8_t, 8> ClientChallenge() const {
    return std::span<const uint8_t>(info_->lmResponse).template first<8>();
  }
  std::span<const uint8_t> NtResponse() const {
    return std::span<const uint8_t>(info_->ntResponse);
  }

  // The size of `computed` sets how much is compared: 16 bytes for a proof, which the client's
  // data follows, or 24 for a DES response.
  bool ResponseMatches(std::span<const uint8_t> computed) const {
    return SecretsEqual(computed, NtResponse().first(computed.size()));
  }

  int32_t ComputeV2Hash() {
    return Getv2Hash(std::span<const uint8_t>(info_->domainName).first(domain_bytes_),
                     std::span<const uint8_t>(info_->userName).first(user_bytes_), Candidate(),
                     std::span(work_->v2Hash));
  }

  // The client's data after the 16-byte proof: ntResponseLength - 16 bytes, inside the field.
  int32_t ComputeProof() {
    // Both callers run only with plen_ above 16, so the subtraction cannot wrap: 24 gives 8 bytes.
    // v2Hash is the key, so ComputeV2Hash must have succeeded first in the same pass.
    const auto data_length = static_cast<size_t>(plen_) - kHashSize;
    return GetHMACResponse(std::span(work_->v2Hash), ServerChallenge(),
                           NtResponse().subspan(kHashSize, data_length),
                           std::span(work_->hmacResponse));
  }

  // Each check returns whether the response matched.
  bool CheckNtlmV2() {
    if constexpr (kIsExt<R>) {
      VESKAR_Trace(handle_, "NTLMSSP: NTLMv2 Request");
    }
    if (const int32_t rc = ComputeV2Hash(); rc != kOk) {
      VESKAR_TraceF(handle_, "Veskar: Getv2Hash returned error: %d ", rc);
      // The record gets the wrong-password code; the real cause appears only in the trace.
      Fail(kWrongPassword, 0);
      return false;
    }
    if constexpr (kIsExt<R>) {
      VESKAR_DBG_Trace(handle_, "Veskar: start NTLMV2, GetHMAC of v2Hash");
    } else {
      VESKAR_DBG_Trace(handle_, "Veskar: start NTLMV2, GetHMAC ");
    }
    if (const int32_t rc = ComputeProof(); rc != kOk) {
      VESKAR_TraceF(handle_, "Veskar: GetHMAC  returned error: %d ", rc);
      Fail(kWrongPassword, 0);
      return false;
    }
    if (ResponseMatches(std::span(work_->hmacResponse))) {
      return Match(V2_KEY_FLAG);
    }
    VESKAR_TraceF(handle_, "## Veskar: Getv2Hash NTLMV2 wrong password, plen %d ", plen_);
    Fail(kWrongPassword, 0);
    return false;
  }

  bool Check24Byte() {
    if constexpr (kIsExt<R>) {
      VESKAR_Trace(handle_, "NTLMSSP: NTLMv1 Request");
      // More than 7 means that all 8 bytes of the client challenge are present. If this attempt
      // fails or does not match, the plain NTLMv1 response is tried next.
      if (LoadI32(info_->lmResponseLength) > 7) {
        VESKAR_Trace(handle_, "Veskar: Entering NTLMV1 routine GetNTLM2Response()");
        const int32_t rc = GetNTLM2Response(Candidate(), ServerChallenge(), ClientChallenge(),
                                            std::span(work_->computedResponse));
        VESKAR_Trace(handle_, "Veskar: Got NTLMV1 GetNTLM2Response()");
        if (rc == kOk && ResponseMatches(std::span(work_->computedResponse))) {
          return Match(0);
        }
        VESKAR_Trace(handle_, "Veskar: GetNTLM2Response() verification failed");
      }
      VESKAR_Trace(handle_, "Veskar: Entering NTLMV1 routine GetNTLM1Response()");
      const int32_t rc =
          GetNTLM1Response(ServerChallenge(), Candidate(), std::span(work_->computedResponse));
      if (rc == kOk && ResponseMatches(std::span(work_->computedResponse))) {
        return Match(0);
      }
      VESKAR_Trace(handle_, "Veskar: GetNTLM1Response() verification failed");
      // No Fail is needed here: plen_ is 24, so Run goes on to CheckLmV2, which stores the
      // outcome.
      return false;
    } else {
      // Takes all 21 bytes of pwHash, as E_P24 reads three 7-byte keys; the Ext calls pass 16
      // bytes and get the zeros added.
      if (const int32_t rc = E_P24(std::span(work_->pwHash), ServerChallenge(),
                                   std::span(work_->computedResponse));
          rc != kOk) {
        Fail(rc, 0);
        return false;
      }
      if (ResponseMatches(std::span(work_->computedResponse))) {
        return Match(0);
      }
      VESKAR_Trace(handle_, "## Veskar:  NTLMv1 E_P24 wrong password, plen is #24");
      Fail(kWrongPassword, kWrongPassword);
      return false;
    }
  }

  bool CheckPreNtLm() {
    if (ResponseMatches(Candidate())) {
      return Match(0);
    }
    VESKAR_Trace(handle_, "## Veskar: LSMAUTH_PRE_NT_LM wrong password ");
    Fail(kWrongPassword, 0);
    return false;
  }

  // Same computation as CheckNtlmV2, here on a 24-byte response: a 16-byte proof followed by 8
  // bytes of client data. Failures also set the detail code.
  bool CheckLmV2() {
    if (const int32_t rc = ComputeV2Hash(); rc != kOk) {
      VESKAR_TraceF(handle_, "Veskar: Getv2Hash LMv2, plen #24, failed error: %d ", rc);
      Fail(kWrongPassword, kWrongPassword);
      return false;
    }
    if (const int32_t rc = ComputeProof(); rc != kOk) {
      VESKAR_TraceF(handle_, "Veskar: GetHMAC LMv2, plen #24, failed error: %d ", rc);
      Fail(kWrongPassword, kWrongPassword);
      return false;
    }
    if (ResponseMatches(std::span(work_->hmacResponse))) {
      return Match(V2_KEY_FLAG);
    }
    VESKAR_Trace(handle_, "Veskar:  LMv2 wrong password, comparing plen #16 ");
    Fail(kWrongPassword, kWrongPassword);
    return false;
  }

  // The session key is assembled in sessionKeyBuf and written as one block only when its
  // derivation succeeded.
  void WriteSessionKey() {
    auto key = std::span(work_->sessionKeyBuf);
    if ((key_flags_ & V2_KEY_FLAG) != 0) {
      if (GenerateSesKey(std::span(work_->v2Hash), std::span(work_->hmacResponse),
                         key.template first<kHashSize>()) == kOk) {
        // Only the first 16 bytes were derived; the rest of the block is still zero from Secret.
        std::memcpy(info_->sessionKey, key.data(), key.size());
      }
      return;
    }
    // rc is tested only at the end: the key is assembled either way but reaches the record only if
    // this hash succeeded.
    const int32_t rc = GetMD4HashHash(Candidate(), std::span(work_->hashOfHash));
    const auto hash_of_hash = std::span(work_->hashOfHash).template first<kHashSize>();
    if constexpr (kIsExt<R>) {
      GenerateV1SesKey(hash_of_hash, ServerChallenge(), ClientChallenge(),
                       key.template first<kHashSize>());
      // Ext layout: the HMAC over both challenges in bytes 0 to 15, then the hash of the hash.
      std::memcpy(key.data() + kHashSize, hash_of_hash.data(), kHashSize);
    } else {
      // The other layout: the hash of the hash in bytes 0 to 15, the first 8 bytes of the
      // candidate in 16 to 23, and zeros in whatever follows.
      std::memcpy(key.data(), hash_of_hash.data(), kHashSize);
      std::memcpy(key.data() + kHashSize, Candidate().data(), 8);
    }
    if (rc == kOk) {
      std::memcpy(info_->sessionKey, key.data(), key.size());
    }
  }

  SessionHandle handle_;
  R* info_;
  Secret<VerifyWork> work_;
  int32_t level_ = 0;
  int32_t plen_ = 0;
  // Set only by Match; it stops the passes and allows the session key to be written.
  int32_t is_auth_ = 0;
  uint32_t key_flags_ = 0;
  size_t user_bytes_ = 0;
  size_t domain_bytes_ = 0;
};

}  // namespace

// The outcome is reported only through the record, which stays the caller's. `info` must not be
// null, as Run reads it at once.
void ORLIMLSMAuthenticate_PreExt(SessionHandle handle, AuthRequest_PreExt* info) {
  Verification<AuthRequest_PreExt>(handle, info).Run();
}

void ORLIMLSMAuthenticate_Ext(SessionHandle handle, AuthRequest_Ext* info) {
  Verification<AuthRequest_Ext>(handle, info).Run();
}
