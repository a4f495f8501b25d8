#include "authd/service.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "ntlmssp/acceptor.h"
#include "records.h"

namespace host::authd {
namespace {

constexpr size_t kThrowawayLength = 16;

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// ThrowawayAnswer is a password answer no client can know: random letters, fresh for each login,
// so that the method runs for an unknown user exactly as for a known user with a wrong password.
framework::PasswordAnswer ThrowawayAnswer() {
  std::array<uint8_t, kThrowawayLength> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    random.fill(0x5a);  // still no password of any account: the login fails all the same
  }
  framework::PasswordAnswer answer;
  answer.units.resize(kThrowawayLength);
  for (size_t i = 0; i < kThrowawayLength; ++i) {
    answer.units[i] = static_cast<uint16_t>('a' + random[i] % 26);
  }
  OPENSSL_cleanse(random.data(), random.size());
  return answer;
}

bool CountsGraceLogins(const Account& account) {
  return account.result == 0 && account.expired && account.grace_logins > 0 &&
         account.grace_logins < 255;
}

template <typename Record>
void ReadReply(const std::vector<uint8_t>& bytes, AnswerMessage* answer) {
  Record reply{};
  std::memcpy(&reply, bytes.data(), sizeof reply);
  answer->status = LoadI32(reply.status);
  answer->error_code = LoadI32(reply.errorCode);
  answer->detail_code = LoadI32(reply.detailCode);
  std::memcpy(answer->session_key.data(), reply.sessionKey, sizeof reply.sessionKey);
  OPENSSL_cleanse(&reply, sizeof reply);
}

void WipeBytes(std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
}

std::string Codes(const AnswerMessage& a) {
  return " status " + std::to_string(a.status) + " errorCode " + std::to_string(a.error_code) +
         " detailCode " + std::to_string(a.detail_code) + " veskar " +
         std::to_string(a.veskar_result) + " end " +
         (a.end_code ? std::to_string(*a.end_code) : std::string("none")) + " fetches " +
         std::to_string(a.fetches);
}

}  // namespace

IndexedDirectory::IndexedDirectory(Directory loaded) : directory(std::move(loaded)) {
  for (size_t i = 0; i < directory.accounts.size(); ++i) {
    by_user.emplace(LowerAscii(directory.accounts[i].user), i);  // the first of a name wins
  }
}

const Account* IndexedDirectory::Find(std::string_view user, std::string_view domain) const {
  const auto it = by_user.find(LowerAscii(user));
  if (it == by_user.end()) {
    return nullptr;
  }
  const Account& account = directory.accounts[it->second];
  if (!domain.empty() && !account.domain.empty() &&
      LowerAscii(domain) != LowerAscii(account.domain)) {
    return nullptr;  // the user of another domain
  }
  return &account;
}

Service::Service(const framework::MethodLibrary& method, Guard* guard, GraceLedger* ledger,
                 LogSink log)
    : method_(method), guard_(guard), ledger_(ledger), log_(std::move(log)) {
  // Tickets start at a random point, so that one daemon's tickets do not name another's.
  if (RAND_bytes(reinterpret_cast<uint8_t*>(&next_ticket_), sizeof next_ticket_) != 1) {
    next_ticket_ = 1;
  }
  next_ticket_ = (next_ticket_ >> 1) + 1;
}

void Service::SetDirectory(std::shared_ptr<const IndexedDirectory> directory) {
  const std::lock_guard<std::mutex> lock(directory_mu_);
  directory_ = std::move(directory);
}

std::shared_ptr<const IndexedDirectory> Service::directory() const {
  const std::lock_guard<std::mutex> lock(directory_mu_);
  return directory_;
}

AnswerMessage Service::Run(const LoginMessage& request, const Peer& peer) noexcept {
  AnswerMessage answer;
  try {
    const std::shared_ptr<const IndexedDirectory> directory = this->directory();
    const std::string line =
        "login front-end " + ntlmssp::QuoteForLog(request.front_end) + " pid " +
        std::to_string(peer.pid) + " uid " + std::to_string(peer.uid) + " client " +
        ntlmssp::QuoteForLog(request.client) + " user " +
        ntlmssp::QuoteForLog(request.lookup_user) + " domain " +
        ntlmssp::QuoteForLog(request.lookup_domain);
    if (!directory) {
      answer.kind = AnswerMessage::Kind::kUnavailable;
      answer.error = "veskar-authd has no directory loaded";
      log_(Level::kError, line + " outcome unavailable reason \"no directory\"");
      return answer;
    }
    if (guard_) {
      if (const std::optional<int> wait =
              guard_->Admit(request.lookup_user, request.lookup_domain, request.client)) {
        answer.kind = AnswerMessage::Kind::kThrottled;
        answer.retry_after = *wait;
        log_(Level::kNotice, line + " outcome refused reason \"too many failed logins\" retry-after " +
                                 std::to_string(*wait));
        return answer;
      }
    }
    const Account* account = directory->Find(request.lookup_user, request.lookup_domain);
    framework::Session session;
    session.record_calls = false;
    session.message.assign(request.record.begin(), request.record.end());
    session.trace_enabled = request.trace;
    std::string grace_key;
    int32_t granted = 0;
    if (account) {
      framework::PasswordAnswer password = account->Answer();
      if (CountsGraceLogins(*account)) {
        granted = account->grace_logins;
        const int32_t left = ledger_ ? ledger_->Reserve(LowerAscii(account->user), granted)
                                     : granted;
        password.grace_logins = left;
        if (ledger_ && left > 0) {
          grace_key = LowerAscii(account->user);
        }
      }
      session.passwords.push_back(std::move(password));
    } else {
      session.passwords.push_back(ThrowawayAnswer());
    }
    answer.veskar_result = method_.Run(session);
    const bool replied = session.reply && session.reply->size() == request.record.size();
    if (replied) {
      if (request.record.size() == sizeof(AuthRequest_Ext)) {
        ReadReply<AuthRequest_Ext>(*session.reply, &answer);
      } else {
        ReadReply<AuthRequest_PreExt>(*session.reply, &answer);
      }
    }
    answer.end_code = session.end_code;
    answer.fetches = session.password_fetches;
    if (request.trace) {
      answer.trace_lines = std::move(session.trace_lines);
    }
    for (framework::PasswordAnswer& password : session.passwords) {
      OPENSSL_cleanse(password.units.data(), password.units.size() * sizeof(uint16_t));
    }
    WipeBytes(session.message);
    if (session.reply) {
      WipeBytes(*session.reply);
    }
    answer.kind = AnswerMessage::Kind::kRan;
    answer.found = account != nullptr;
    if (account) {
      answer.account_user = account->user;
      answer.account_domain = account->domain;
    }
    const bool accepted = account && replied && answer.status == LSM_STATUS_AUTHENTICATED &&
                          answer.end_code == 0;
    if (!accepted) {
      // The method's refusal is final: no check after it can turn it into a success.
      OPENSSL_cleanse(answer.session_key.data(), answer.session_key.size());
      if (!grace_key.empty()) {
        std::string error;
        (void)ledger_->Settle(grace_key, granted, false, &error);
      }
      if (guard_) {
        guard_->Record(request.lookup_user, request.lookup_domain, request.client, false);
      }
      log_(Level::kNotice, line + " outcome refused reason \"the method refused\"" + Codes(answer));
      return answer;
    }
    Pending pending;
    pending.connection = peer.connection;
    pending.lookup_user = request.lookup_user;
    pending.lookup_domain = request.lookup_domain;
    pending.client = request.client;
    pending.line = line + Codes(answer);
    pending.grace_key = grace_key;
    pending.granted = granted;
    pending.deadline = std::chrono::steady_clock::now() + kConcludeTimeout;
    const std::lock_guard<std::mutex> lock(pending_mu_);
    answer.ticket = next_ticket_++;
    pending_.emplace(answer.ticket, std::move(pending));
    return answer;
  } catch (const std::exception& e) {
    AnswerMessage failed;
    failed.kind = AnswerMessage::Kind::kUnavailable;
    failed.error = std::string("veskar-authd: internal failure: ") + e.what();
    log_(Level::kError, failed.error);
    return failed;
  } catch (...) {
    AnswerMessage failed;
    failed.kind = AnswerMessage::Kind::kUnavailable;
    failed.error = "veskar-authd: internal failure";
    log_(Level::kError, failed.error);
    return failed;
  }
}

ConcludedMessage Service::Conclude(const ConcludeMessage& message, const Peer& peer) noexcept {
  ConcludedMessage done;
  std::optional<Pending> pending;
  {
    const std::lock_guard<std::mutex> lock(pending_mu_);
    const auto it = pending_.find(message.ticket);
    if (it == pending_.end() || it->second.connection != peer.connection) {
      return done;
    }
    pending = std::move(it->second);
    pending_.erase(it);
  }
  done.known = true;
  Settle(*pending, message.authenticated,
         message.authenticated ? std::string()
         : message.reason.empty() ? std::string("refused by the front end")
                                  : message.reason);
  return done;
}

void Service::Disconnected(const Peer& peer) noexcept {
  std::vector<Pending> left;
  {
    const std::lock_guard<std::mutex> lock(pending_mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.connection == peer.connection) {
        left.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Pending& pending : left) {
    Settle(pending, false, "the front end left before concluding");
  }
}

void Service::ExpireStale() noexcept {
  std::vector<Pending> stale;
  const auto now = std::chrono::steady_clock::now();
  {
    const std::lock_guard<std::mutex> lock(pending_mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline <= now) {
        stale.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Pending& pending : stale) {
    Settle(pending, false, "never concluded");
  }
}

void Service::Settle(Pending& pending, bool authenticated, const std::string& reason) noexcept {
  try {
    if (guard_) {
      guard_->Record(pending.lookup_user, pending.lookup_domain, pending.client, authenticated);
    }
    std::string grace;
    if (!pending.grace_key.empty()) {
      std::string error;
      if (!ledger_->Settle(pending.grace_key, pending.granted, authenticated, &error)) {
        log_(Level::kError, "grace ledger: " + error + " (the count is kept in memory)");
      }
      if (authenticated) {
        grace = " grace-logins-left " +
                std::to_string(pending.granted - ledger_->Used(pending.grace_key));
      }
    }
    if (authenticated) {
      log_(Level::kInfo, pending.line + " outcome authenticated" + grace);
    } else {
      log_(Level::kNotice, pending.line + " outcome refused reason " +
                               ntlmssp::QuoteForLog(reason));
    }
  } catch (...) {
    log_(Level::kError, "veskar-authd: internal failure while concluding a login");
  }
}

}  // namespace host::authd
