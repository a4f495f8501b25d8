// veskar_soak N [checkpoint...]: runs N mixed logins through the real libveskar.so on one thread,
// checks every outcome, and prints the peak resident set size after each checkpoint (a number of
// logins) and at the end. Exits 1 on the first wrong outcome or live crypto handle.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>

#include "framework.h"
#include "kry_testing.h"
#include "mixed_logins.h"
#include "oracle.h"

namespace {

long PeakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s logins [checkpoint...]\n", argv[0]);
    return 2;
  }
  const long logins = std::strtol(argv[1], nullptr, 10);
  std::set<long> checkpoints;
  for (int i = 2; i < argc; ++i) {
    checkpoints.insert(std::strtol(argv[i], nullptr, 10));
  }
  std::string error;
  const auto method = framework::MethodLibrary::Load(VESKAR_LIBRARY_PATH, &error);
  if (!method) {
    std::fprintf(stderr, "cannot load %s: %s\n", VESKAR_LIBRARY_PATH, error.c_str());
    return 1;
  }
  std::mt19937 rng(20261222);
  long accepted_logins = 0;
  for (long i = 1; i <= logins; ++i) {
    const mixed_logins::MixedLogin m = mixed_logins::Next(rng);
    framework::Session s = mixed_logins::SessionOf(m);
    s.trace_enabled = (i % 4) == 0;
    const int32_t result = method->Run(s);
    const std::string why = oracle::Check(s, result);
    const bool accepted = s.reply && ntlm_client::ReadReply(m.login.form, *s.reply).status ==
                                         ntlm_client::kStatusAuthenticated;
    const bool ok = why.empty() && s.reply && (m.right || !accepted);
    if (!ok || kry_testing::LiveContexts() != 0 || kry_testing::LiveKeyObjects() != 0) {
      std::fprintf(stderr, "login %ld (%s, level %d): wrong outcome or live handles: %s\n", i,
                   ntlm_client::KindName(m.login.kind), m.login.lm_compatibility_level,
                   why.c_str());
      return 1;
    }
    accepted_logins += accepted ? 1 : 0;
    if (checkpoints.count(i) != 0) {
      std::printf("after %ld logins: peak RSS %ld KiB\n", i, PeakRssKib());
      std::fflush(stdout);
    }
  }
  std::printf("%ld logins (%ld accepted), all correct: peak RSS %ld KiB\n", logins, accepted_logins,
              PeakRssKib());
  return 0;
}
