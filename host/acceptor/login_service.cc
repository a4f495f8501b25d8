#include "acceptor/login_service.h"

#include <array>
#include <exception>
#include <utility>

#include "acceptor/login_runner.h"
#include "base/directory.h"
#include "base/process.h"

namespace host::acceptor {
namespace {

constexpr size_t kThrowawayLength = 16;

// ThrowawayAnswer is a password answer no client can know, for a user not in the directory.
framework::PasswordAnswer ThrowawayAnswer() {
  SecretArray<kThrowawayLength> random;
  if (!RandomBytes(random.array())) {
    random.fill(0x5a);  // still the password of no account: the login fails all the same
  }
  framework::PasswordAnswer answer;
  answer.units.resize(kThrowawayLength);
  for (size_t i = 0; i < kThrowawayLength; ++i) {
    answer.units[i] = static_cast<uint16_t>('a' + random[i] % 26);
  }
  return answer;
}

}  // namespace

InProcessLoginService::InProcessLoginService(const PasswordSource& source,
                                             const framework::MethodLibrary& method,
                                             LoginGate* gate)
    : source_(source), method_(method), gate_(gate), throwaway_(ThrowawayAnswer()) {}

void MarkUnavailable(LoginResult& result, const char* what) noexcept {
  result.kind = LoginResult::Kind::kUnavailable;
  result.session_key.clear();
  try {
    result.error = what;
  } catch (...) {  // NOLINT(bugprone-empty-catch): the result still says kUnavailable
  }
}

LoginResult InProcessLoginService::Run(const LoginRequest& request) noexcept {
  LoginResult result;
  try {
    result.ticket = next_ticket_.fetch_add(1, std::memory_order_relaxed);
    result.lookup_user = request.lookup_user;
    result.lookup_domain = request.lookup_domain;
    result.client = request.client;
    const Account* account = source_.Find(request.lookup_user, request.lookup_domain);
    if (account) {
      result.found = true;
      result.account_user = account->user;
      result.account_domain = account->domain;
    }
    if (gate_) {
      if (const std::optional<int> wait =
              gate_->Admit(request.lookup_user, request.lookup_domain, request.client)) {
        result.kind = LoginResult::Kind::kThrottled;
        result.retry_after = *wait;
        return result;
      }
    }
    if (request.record_size != sizeof(AuthRequest_Ext) &&
        request.record_size != sizeof(AuthRequest_PreExt)) {
      result.kind = LoginResult::Kind::kUnavailable;
      result.error = "a request record of " + std::to_string(request.record_size) + " bytes";
      return result;
    }
    // With the grace logins the password source has left, or the throwaway password.
    std::optional<framework::PasswordAnswer> answer;
    if (account) {
      answer.emplace(source_.AnswerFor(*account));
    } else {
      answer.emplace(throwaway_);
    }
    MethodRun run =
        RunMethodOnce(method_, std::span<const uint8_t>(request.record.data(), request.record_size),
                      answer, request.trace);
    if (!account) {
      run.status = run.status == LSM_STATUS_AUTHENTICATED ? LSM_STATUS_FAILED : run.status;
    }
    result.kind = LoginResult::Kind::kRan;
    CopyCodes(run, result);
    result.replied = run.replied;
    result.session_key = std::move(run.session_key);
    if (request.trace) {
      result.trace_lines = std::move(run.trace_lines);
    }
  } catch (const std::exception& e) {
    MarkUnavailable(result, e.what());
  }
  return result;
}

void InProcessLoginService::Conclude(const LoginResult& result, bool authenticated,
                                     std::string_view /*reason*/) noexcept {
  if (result.kind != LoginResult::Kind::kRan) {
    return;  // nothing ran: the guard refused it, or the service could not run it
  }
  try {
    if (result.found) {
      if (const Account* account = source_.Find(result.account_user, result.account_domain)) {
        source_.CountLogin(*account, authenticated);
      }
    }
    if (gate_) {
      gate_->Record(result.lookup_user, result.lookup_domain, result.client, authenticated);
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): a count that cannot be kept is dropped
  }
}

}  // namespace host::acceptor
