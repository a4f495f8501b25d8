/*
 * Runs each login in two steps. Run takes a snapshot of the directory, runs the method over it
 * and, when the method accepts a user it found, parks the login in pending_ under a ticket.
 * Conclude, Disconnected or ExpireStale later takes the entry out under pending_mu_ and hands it
 * to Settle, which reports the final outcome. The entry leaves the map before it is settled, so
 * one ticket is settled at most once. A parked login keeps its own LedgerSource, so a directory
 * swapped in meanwhile does not change what it is settled against.
 */
#include "authd/service.h"

#include <openssl/rand.h>

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "acceptor/acceptor.h"
#include "base/text.h"
#include "records.h"

namespace host::authd {
namespace {

// Only an expired password with a count from 1 to 254 goes through the ledger. An account whose
// result is not 0 is left out, so a fetch set to fail reserves nothing.
bool CountsGraceLogins(const Account& account) {
  return account.result == 0 && account.expired && account.grace_logins > 0 &&
         account.grace_logins < 255;
}

// Starts with a space because callers append it straight to a log line. An absent end code is
// written as "none", which keeps it apart from a real code of 0.
std::string Codes(const acceptor::LoginResult& r) {
  return " status " + std::to_string(r.status) + " errorCode " + std::to_string(r.error_code) +
         " detailCode " + std::to_string(r.detail_code) + " veskar " +
         std::to_string(r.veskar_result) + " end " +
         (r.end_code ? std::to_string(*r.end_code) : std::string("none")) + " fetches " +
         std::to_string(r.fetches);
}

}  // namespace

// LedgerSource is one login's view of a directory snapshot: its accounts, with the grace logins
// the ledger has left. A login reserves a grace login when it fetches the password, and settles it
// when concluded.
class Service::LedgerSource final : public PasswordSource {
 public:
  LedgerSource(std::shared_ptr<const IndexedDirectory> directory, GraceLedger* ledger)
      : directory_(std::move(directory)), ledger_(ledger) {}

  const Account* Find(std::string_view user, std::string_view domain) const override {
    return directory_->Find(user, domain);
  }
  // The methods are const, so the state of the one login lives in mutable fields. Without a ledger
  // the count from the directory is answered unchanged.
  framework::PasswordAnswer AnswerFor(const Account& account) const override {
    framework::PasswordAnswer answer = account.Answer();
    if (ledger_ && CountsGraceLogins(account) && !reserved_) {
      // The ledger's figure replaces the directory's. If it is 0, nothing is held, and CountLogin
      // will then leave the ledger alone.
      answer.grace_logins = ledger_->Reserve(LowerAscii(account.user), account.grace_logins);
      reserved_ = answer.grace_logins > 0;
    }
    return answer;
  }
  void CountLogin(const Account& account, bool authenticated) const override {
    if (!reserved_) {
      return;
    }
    // Cleared before the ledger is called, so a second CountLogin cannot settle the same
    // reservation twice.
    reserved_ = false;
    const std::string key = LowerAscii(account.user);
    // When this fails, grace_left_ stays empty and Settle logs error_ instead of a remaining
    // count.
    if (!ledger_->Settle(key, account.grace_logins, authenticated, &error_)) {
      return;
    }
    if (authenticated) {
      // Read after the settlement, so this login is included: with 3 grace logins and 1 used, 2
      // are left.
      grace_left_ = account.grace_logins - ledger_->Used(key);
    }
  }

  // After CountLogin: the grace logins left after a spent one, and a failure to keep the count.
  std::optional<int32_t> grace_left() const { return grace_left_; }
  const std::string& error() const { return error_; }

 private:
  const std::shared_ptr<const IndexedDirectory> directory_;
  GraceLedger* const ledger_;
  // One login uses a source from one thread at a time.
  mutable bool reserved_ = false;
  mutable std::optional<int32_t> grace_left_;
  mutable std::string error_;
};

IndexedDirectory::IndexedDirectory(Directory loaded) : directory(std::move(loaded)) {
  // The index holds positions, not pointers, so it stays right when the whole struct is copied or
  // moved. Nothing updates it later: accounts must not be added, removed or renamed after
  // construction.
  for (size_t i = 0; i < directory.accounts.size(); ++i) {
    by_user.emplace(LowerAscii(directory.accounts[i].user), i);  // the first of a name wins
  }
}

// The name alone selects the account and the domain can only rule it out. The pointer leads into
// this object's accounts, so the caller must keep the IndexedDirectory alive while using it.
const Account* IndexedDirectory::Find(std::string_view user, std::string_view domain) const {
  const auto it = by_user.find(LowerAscii(user));
  if (it == by_user.end()) {
    return nullptr;
  }
  const Account& account = directory.accounts[it->second];
  // An empty domain on either side matches. An account in "corp" is found for "CORP" and for no
  // domain, but not for "other".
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
  // Halving and adding one puts the first ticket between 1 and 2^63. So 0 stays free to mean "no
  // ticket", and about 2^63 more can be given out before the counter could wrap to it. The
  // fallback value 1 stays 1.
  next_ticket_ = (next_ticket_ >> 1) + 1;
}

void Service::SetDirectory(std::shared_ptr<const IndexedDirectory> directory) {
  const std::lock_guard<std::mutex> lock(directory_mu_);
  directory_ = std::move(directory);
}

// Returns a copy of the pointer, which keeps the snapshot alive after the lock is released, even
// if SetDirectory replaces it at once.
std::shared_ptr<const IndexedDirectory> Service::directory() const {
  const std::lock_guard<std::mutex> lock(directory_mu_);
  return directory_;
}

// Each failure comes back as an answer, with an exception turned into its error text, since a
// throw leaving a noexcept function would end the daemon. A ticket other than 0 is given only on
// the last path, where the login still has to be concluded.
AnswerMessage Service::Run(const LoginMessage& request, const Peer& peer) noexcept {
  AnswerMessage answer;
  try {
    const std::string line = "login front-end " + ntlmssp::QuoteForLog(request.front_end) +
                             " pid " + std::to_string(peer.pid) + " uid " +
                             std::to_string(peer.uid) + " client " +
                             ntlmssp::QuoteForLog(request.client) + " user " +
                             ntlmssp::QuoteForLog(request.lookup_user) + " domain " +
                             ntlmssp::QuoteForLog(request.lookup_domain);
    std::shared_ptr<const IndexedDirectory> directory = this->directory();
    if (!directory) {
      answer.error = "veskar-authd has no directory loaded";
      log_(Level::kError, line + " outcome unavailable reason \"no directory\"");
      return answer;
    }
    auto source = std::make_shared<LedgerSource>(std::move(directory), ledger_);
    acceptor::LoginRequest login;
    static_cast<acceptor::LoginParticulars&>(login) = request;
    // The copy is cut to the fixed buffer, while record_size below keeps the length that was sent,
    // so an overlong record is not passed on as one that fits.
    const size_t size = std::min(request.record.size(), login.record.size());
    std::copy(request.record.begin(), request.record.begin() + static_cast<std::ptrdiff_t>(size),
              login.record.begin());
    login.record_size = request.record.size();
    acceptor::InProcessLoginService logins(*source, method_, guard_);
    acceptor::LoginResult result = logins.Run(login);

    // The service's reply as it is, but for its key and ticket: the daemon gives those only to a
    // login that waits for its conclusion.
    answer = static_cast<const acceptor::LoginReply&>(result);
    answer.session_key.clear();
    answer.ticket = 0;
    switch (result.kind) {
      // This outcome and the next return without a call to Conclude; only a login that ran is
      // concluded.
      case acceptor::LoginResult::Kind::kThrottled:
        log_(Level::kNotice, line + " outcome refused reason \"too many failed logins\" " +
                                 "retry-after " + std::to_string(result.retry_after.value_or(0)));
        return answer;
      case acceptor::LoginResult::Kind::kUnavailable:
        log_(Level::kError,
             line + " outcome unavailable reason " + ntlmssp::QuoteForLog(result.error));
        return answer;
      case acceptor::LoginResult::Kind::kRan:
        break;
    }
    if (!result.MethodAccepted() || !result.found) {
      // The method's refusal is final: no check after it can turn it into a success. A user not
      // in the directory is logged as a wrong password is.
      logins.Conclude(result, false, "the method refused");
      log_(Level::kNotice, line + " outcome refused reason \"the method refused\"" + Codes(result));
      return answer;
    }
    // The key moves into the answer before the result is parked, so it goes to the front end and
    // not into the pending entry.
    answer.session_key = std::move(result.session_key);
    Pending pending;
    pending.connection = peer.connection;
    pending.source = std::move(source);
    // Codes reads the result, so the line must be built before the result is moved away below.
    pending.line = line + Codes(result);
    pending.result = std::move(result);
    // The steady clock keeps the timeout at 60 seconds even if the system time is changed.
    pending.deadline = std::chrono::steady_clock::now() + kConcludeTimeout;
    // Taking the number and inserting the entry under one lock keeps two logins from getting the
    // same ticket.
    const std::lock_guard<std::mutex> lock(pending_mu_);
    answer.ticket = next_ticket_++;
    pending_.emplace(answer.ticket, std::move(pending));
    return answer;
  } catch (const std::exception& e) {
    AnswerMessage failed;
    failed.error = std::string("veskar-authd: internal failure: ") + e.what();
    log_(Level::kError, failed.error);
    return failed;
  } catch (...) {
    AnswerMessage failed;
    failed.error = "veskar-authd: internal failure";
    log_(Level::kError, failed.error);
    return failed;
  }
}

InfoMessage Service::Info() const {
  InfoMessage info;
  // The snapshot is held for the whole loop, so a reload cannot free the accounts being read. The
  // first account with a domain decides; with no directory or no such account, info.domain is left
  // as it was.
  if (const std::shared_ptr<const IndexedDirectory> snapshot = directory()) {
    for (const Account& account : snapshot->directory.accounts) {
      if (!account.domain.empty()) {
        info.domain = account.domain;
        break;
      }
    }
  }
  return info;
}

ConcludedMessage Service::Conclude(const ConcludeMessage& message, const Peer& peer) noexcept {
  ConcludedMessage done;
  std::optional<Pending> pending;
  {
    const std::lock_guard<std::mutex> lock(pending_mu_);
    const auto it = pending_.find(message.ticket);
    // A ticket of another connection is answered just like an unknown one, and its entry stays
    // pending for the connection that owns it.
    if (it == pending_.end() || it->second.connection != peer.connection) {
      return done;
    }
    pending = std::move(it->second);
    pending_.erase(it);
  }
  // Settle runs after the lock is released, so the ledger and log work does not hold up other
  // logins.
  done.known = true;
  Settle(*pending, message.authenticated,
         message.authenticated    ? std::string()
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
        // erase returns the next entry, so the iterator advances by itself only when nothing was
        // removed.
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
  // Taken once, so that all entries are measured against the same moment.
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

// Builds a new login service over the login's own source and the shared guard, which is why Run
// need not keep its service alive. The source's error and remaining count are read after Conclude,
// since CountLogin sets them.
void Service::Settle(Pending& pending, bool authenticated, const std::string& reason) noexcept {
  try {
    acceptor::InProcessLoginService logins(*pending.source, method_, guard_);
    logins.Conclude(pending.result, authenticated, reason);
    if (!pending.source->error().empty()) {
      log_(Level::kError,
           "grace ledger: " + pending.source->error() + " (the count is kept in memory)");
    }
    if (authenticated) {
      const std::optional<int32_t> left = pending.source->grace_left();
      log_(Level::kInfo, pending.line + " outcome authenticated" +
                             (left ? " grace-logins-left " + std::to_string(*left) : ""));
    } else {
      log_(Level::kNotice,
           pending.line + " outcome refused reason " + ntlmssp::QuoteForLog(reason));
    }
  } catch (...) {
    // Caught for each login, so one that fails does not keep Disconnected and ExpireStale from
    // settling the rest.
    log_(Level::kError, "veskar-authd: internal failure while concluding a login");
  }
}

}  // namespace host::authd
