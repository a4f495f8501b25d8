// libFuzzer target over one whole exchange through the real libveskar.so, loaded with dlopen as
// the framework loads it. The input scripts the framework and the crypto service and supplies
// the message (see exchange_input.h). After every run it aborts unless:
// - veskar returned the code the exchange calls for (0, -1655, -1635, the Begin or Read code,
//   -1642 or 1), LGN_End was called exactly once after a successful LGN_Begin and never
//   otherwise, and a reply was written exactly for a request of type 1;
// - the reply has the request's length and differs from it only in status, errorCode,
//   detailCode and sessionKey;
// - the status is what the oracle (testing/oracle) gives; with
//   crypto faults planned, a status of 6 is still right for the password of the pass it came from;
// - no crypto-service context or key object is left alive, and no trace line carries a password.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "exchange_input.h"
#include "framework.h"
#include "kry_testing.h"
#include "oracle.h"

namespace {

const framework::MethodLibrary* g_method = nullptr;

// How the runs ended, printed when the fuzzer exits, to show that right responses are reached.
struct Tally {
  long verified = 0;  // status 6 from a verification pass
  long domain = 0;    // status 6 from domainAuthFlag 1
  long refused = 0;   // status 1
  long no_reply = 0;  // the exchange ended before a reply
  ~Tally() {
    std::fprintf(stderr,
                 "exchange outcomes: %ld authenticated by a verification pass, %ld by the domain "
                 "flag, %ld refused, %ld without a reply\n",
                 verified, domain, refused, no_reply);
  }
};
Tally g_tally;

void Count(const framework::Session& s) {
  if (!s.reply || s.reply->size() < 12) {
    ++g_tally.no_reply;
  } else if (ntlm_client::LoadLe32(s.reply->data() + 8) != ntlm_client::kStatusAuthenticated) {
    ++g_tally.refused;
  } else if (ntlm_client::LoadLe32(s.reply->data()) == 1) {
    ++g_tally.domain;
  } else {
    ++g_tally.verified;
  }
}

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
  const std::string why = oracle::Check(d.session, result, !d.faults.empty());
  if (!why.empty()) {
    Violation(why);
  }
  if (d.session.begin_calls != 1) {
    Violation("LGN_Begin called " + std::to_string(d.session.begin_calls) + " times");
  }
  if (kry_testing::LiveContexts() != 0 || kry_testing::LiveKeyObjects() != 0) {
    Violation("crypto-service handles left alive");
  }
  // No trace line carries a password handed out (those long enough not to occur in the texts by
  // chance, and not the word the texts themselves use).
  for (const auto& answer : d.session.passwords) {
    std::u16string units(answer.units.begin(), answer.units.end());
    units = units.substr(0, units.find(u'\0'));
    const std::string password = oracle::Cesu8(units);
    std::string lower = password;
    for (char& c : lower) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (password.size() < 6 || lower.find("password") != std::string::npos) {
      continue;
    }
    for (const auto& line : d.session.trace_lines) {
      if (line.find(password) != std::string::npos) {
        Violation("a trace line carries the password: " + line);
      }
    }
  }
  Count(d.session);
  return 0;
}
