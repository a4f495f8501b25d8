#include "acceptor/login_service.h"

#include <exception>
#include <utility>

#include "acceptor/login_runner.h"
#include "base/directory.h"

namespace host::acceptor {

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
    std::optional<framework::PasswordAnswer> answer;
    if (account) {
      // With the grace logins the directory has left for this process.
      answer.emplace(source_.AnswerFor(*account));
    }
    MethodRun run = RunMethodOnce(method_, request.record, answer, request.trace);
    result.kind = LoginResult::Kind::kRan;
    CopyCodes(run, result);
    result.replied = run.replied;
    result.session_key = std::move(run.session_key);
    if (request.trace) {
      result.trace_lines = std::move(run.trace_lines);
    }
  } catch (const std::exception& e) {
    result.kind = LoginResult::Kind::kUnavailable;
    result.session_key.clear();
    try {
      result.error = e.what();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the result still says kUnavailable
    }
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
