#include "acceptor/login_runner.h"

#include <array>
#include <cstring>
#include <utility>

#include "wipe.h"

namespace host::acceptor {
namespace {

// WipedSession wipes what a session holds of a login however the run ends.
struct WipedSession {
  WipedSession() = default;
  WipedSession(const WipedSession&) = delete;
  WipedSession& operator=(const WipedSession&) = delete;
  ~WipedSession() {
    SecureWipe(session.message.data(), session.message.size());
    if (session.reply) {
      SecureWipe(session.reply->data(), session.reply->size());
    }
  }
  framework::Session session;
};

// Decode reads the reply fields of a record of type R.
template <typename R>
void Decode(std::span<const uint8_t> reply, MethodRun& run) {
  R r{};
  std::memcpy(&r, reply.data(), sizeof r);
  run.replied = true;
  run.status = LoadI32(r.status);
  run.error_code = LoadI32(r.errorCode);
  run.detail_code = LoadI32(r.detailCode);
  std::memcpy(run.session_key.data(), r.sessionKey, run.session_key.size());
  SecureWipe(&r, sizeof r);
}

// How deep below its caller the method's frames reach, with OpenSSL's and the crypto service's
// under them, at most; ScrubStack clears that much.
constexpr size_t kStackScrubSize = 64 * 1024;

// ScrubStack clears the stack below the caller's frame, where the method and the routines it calls
// left copies of the password's hashes (the NT hash, the NTLMv2 hash) in frames that have ended.
[[gnu::noinline]] void ScrubStack() {
  // Left uninitialised: the wipe is the one pass over it.
  std::array<uint8_t, kStackScrubSize> below;
  SecureWipe(below.data(), below.size());
}

}  // namespace

MethodRun RunMethodOnce(const framework::MethodLibrary& method, std::span<const uint8_t> record,
                        const std::optional<framework::PasswordAnswer>& answer, bool trace) {
  WipedSession wiped;
  framework::Session& session = wiped.session;
  session.message.assign(record.begin(), record.end());
  if (answer) {
    session.passwords.push_back(*answer);
  }
  session.trace_enabled = trace;
  session.record_calls = false;  // nothing here reads the list of calls
  MethodRun run;
  run.veskar_result = method.Run(session);
  ScrubStack();
  run.end_code = session.end_code;
  run.fetches = session.password_fetches;
  run.trace_lines = std::move(session.trace_lines);
  if (session.reply) {
    const std::vector<uint8_t>& reply = *session.reply;
    run.reply.emplace(reply.begin(), reply.end());
    if (reply.size() == record.size() && reply.size() == sizeof(AuthRequest_Ext)) {
      Decode<AuthRequest_Ext>(reply, run);
    } else if (reply.size() == record.size() && reply.size() == sizeof(AuthRequest_PreExt)) {
      Decode<AuthRequest_PreExt>(reply, run);
    }
  }
  return run;
}

}  // namespace host::acceptor
