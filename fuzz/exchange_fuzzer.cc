// libFuzzer target over one whole exchange through the real libveskar.so, loaded with dlopen as
// the framework loads it. The input scripts the framework and the crypto service and supplies
// the message (see exchange_input.h). After every run it aborts unless:
// - veskar returned the code the exchange calls for (0, -1655, -1635, the Begin or Read code,
//   -1642 or 1), LGN_End was called exactly once after a successful LGN_Begin and never
//   otherwise, and a reply was written exactly for a request of type 1;
// - the reply has the request's length and differs from it only in status, errorCode,
//   detailCode and sessionKey;
// - the status is what the independent computation of tests/concurrency/outcome.h gives; with
//   crypto faults planned, a status of 6 is still right for the password of the pass it came from;
// - no crypto-service context or key object is left alive.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "exchange_input.h"
#include "framework.h"
#include "kry_testing.h"
#include "outcome.h"

namespace {

const framework::MethodLibrary* g_method = nullptr;

[[noreturn]] void Violation(const std::string& what) {
  std::fprintf(stderr, "exchange invariant violated: %s\n", what.c_str());
  std::abort();
}

void Plan(const exchange_input::Fault& f) {
  using kry_testing::Op;
  if (f.kind < kry_testing::kOpCount) {
    kry_testing::FailCall(static_cast<Op>(f.kind), f.code, f.nth);
  } else if (f.kind == kry_testing::kOpCount) {
    kry_testing::ReportEncryptLength(f.length, f.nth);
  } else {
    kry_testing::ReportDigestLength(f.length, f.nth);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  std::string error;
  static std::unique_ptr<framework::MethodLibrary> method =
      framework::MethodLibrary::Load(VESKAR_LIBRARY_PATH, &error);
  if (!method) {
    std::fprintf(stderr, "cannot load %s: %s\n", VESKAR_LIBRARY_PATH, error.c_str());
    std::abort();
  }
  g_method = method.get();
  if (g_method->RunHandle(nullptr) != -1655) {
    Violation("a null handle does not give -1655");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  exchange_input::Decoded d = exchange_input::Decode(data, size);
  kry_testing::Reset();
  for (const auto& f : d.faults) {
    Plan(f);
  }
  const int32_t result = g_method->Run(d.session);
  kry_testing::Reset();
  const std::string why = outcome::Check(d.session, result, !d.faults.empty());
  if (!why.empty()) {
    Violation(why);
  }
  if (d.session.begin_calls != 1) {
    Violation("LGN_Begin called " + std::to_string(d.session.begin_calls) + " times");
  }
  if (kry_testing::LiveContexts() != 0 || kry_testing::LiveKeyObjects() != 0) {
    Violation("crypto-service handles left alive");
  }
  return 0;
}
