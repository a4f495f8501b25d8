/*
 * Runs an HTTP server that logs clients in with NTLM through the Authorization header. Serve turns
 * the parsed command line into a Config and gives RunServer a Handler, which is called once per
 * request with the header, the peer and that connection's State. A NEGOTIATE is answered with a
 * 401 that carries a fresh CHALLENGE, and the State keeps what is needed to judge the answer. The
 * AUTHENTICATE that follows spends the CHALLENGE and becomes a record for the method library,
 * whose reply decides between 200 and 401. The Handler is const, so whatever changes between
 * requests sits in the State.
 */
#include "serve.h"

#include <langinfo.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/resource.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "records.h"
#include "serve_glue.h"
#include "serve_token.h"

namespace host {
namespace {

namespace ns = ntlmssp;
using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
// Covers a rejected option and a failed RunServer alike; only the text on standard error tells
// them apart.
constexpr int kExitUsage = 2;

// Limits of one connection; the HTTP server enforces them while the bytes arrive.
constexpr auto kRequestTimeout = std::chrono::seconds(10);  // first byte to the answer written
constexpr auto kIdleTimeout = std::chrono::seconds(5);      // before a request's first byte
constexpr auto kConnectionTimeout = std::chrono::minutes(5);
constexpr size_t kMaxRequestsPerConnection = 10000;
constexpr size_t kMaxBodySize = 64 * 1024;
constexpr size_t kMaxHeadersSize = 16 * 1024;   // request line and all header lines together
// Used twice: the server gets it as max_line, and the Handler checks it again against the header's
// value alone.
constexpr size_t kMaxAuthorizationSize = 8192;  // one header line, the Authorization one too

// The initial values stand for options missing from the command line. ParseConfig overwrites a
// numeric field only after its range check, so the narrowing casts there lose nothing.
struct Config {
  std::string bind = "127.0.0.1";
  int port = 0;
  ns::ChallengeMode mode = ns::ChallengeMode::kNtlmV2;
  int32_t level = 3;
  size_t threads = 4;  // io threads
  size_t max_connections = 10000;
  int handshake_seconds = 30;
  std::u16string target = u"DOMAIN";
  bool trace = false;
};

// ---------------------------------------------------------------------------------------------
// Log lines: one per AUTHENTICATE and per refused token, on standard error. Names are quoted
// with control characters escaped; no password, hash, response or key is ever written.

std::mutex log_mu;

std::string Now() {
  const auto now = std::chrono::system_clock::now();
  const time_t t = std::chrono::system_clock::to_time_t(now);
  // Both parts come from the one clock reading above, so the seconds and the milliseconds belong
  // to the same instant: 1500 ms after the epoch prints as 1970-01-01T00:00:01.500Z.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  tm utc{};
  gmtime_r(&t, &utc);
  // The usual text is 24 characters long; snprintf cuts off anything that would not fit.
  char text[80];
  (void)std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                      static_cast<int>(ms));
  return text;
}

// Client-supplied names pass through here, so a line break or quote in one cannot forge or split a
// log line: a"b followed by a newline becomes "a\"b\x0a" with the outer quotes.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The unsigned value matters where char is signed: a UTF-8 byte such as 0xc3 would be
    // negative, count as below 0x20 and be escaped. As unsigned it passes unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      char hex[8];
      (void)std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void Log(const std::string& client, const std::string& text,
         const std::vector<std::string>* trace = nullptr) {
  // Held until the flush, so a login's trace lines stay directly under its own line when several
  // threads log. Now() is also called under the lock, so stamps are taken in the order the lines
  // are written.
  std::lock_guard<std::mutex> lock(log_mu);
  (void)std::fprintf(stderr, "%s %s %s\n", Now().c_str(), client.c_str(), text.c_str());
  if (trace) {
    for (const std::string& line : *trace) {
      std::string printable;
      for (char c : line) {
        // An entry with embedded line breaks still takes a single output line, so each one keeps
        // its "trace: " prefix.
        printable += c == '\n'   ? std::string("\\n")
                     : c == '\r' ? std::string("\\r")
                                 : std::string(1, c);
      }
      (void)std::fprintf(stderr, "trace: %s\n", printable.c_str());
    }
  }
  (void)std::fflush(stderr);
}

// KindOf names the response kind a client sent, from the lengths and the LM response's shape.
std::string KindOf(const ns::AuthenticateMessage& m) {
  const size_t nt = m.nt_response.size();
  const size_t lm = m.lm_response.size();
  // Checks from an offset to the end; an offset at or past the end gives true, which is why the
  // callers test the length first.
  auto all_zero = [](const ns::Bytes& b, size_t from) {
    for (size_t i = from; i < b.size(); ++i) {
      if (b[i] != 0) {
        return false;
      }
    }
    return true;
  };
  // An NTLMv1 or NTLM2 response is exactly 24 bytes, while NTLMv2 is a 16-byte proof followed by a
  // longer blob, so the length alone separates them.
  if (nt > 24) {
    // Clients that send no LMv2 response may fill the field with 24 zero bytes, which must not be
    // reported as LMv2.
    if (lm == 24 && !all_zero(m.lm_response, 0)) {
      return "NTLMv2+LMv2";
    }
    return "NTLMv2";
  }
  if (nt == 24) {
    // With extended session security the LM field holds an 8-byte client challenge and 16 zero
    // bytes. This test has to come before the fallback below, which would call the same message
    // NTLMv1+LM.
    if (lm == 24 && (m.flags & ns::kNegotiateExtendedSessionSecurity) &&
        all_zero(m.lm_response, 8)) {
      return "NTLM2";
    }
    // A client that withholds its LM response can send the NT response in both fields, so equal
    // fields mean there is no real LM response.
    if (lm == 24 && m.lm_response == m.nt_response) {
      return "NTLMv1";
    }
    return lm == 24 ? "NTLMv1+LM" : "NTLMv1";
  }
  // Reached for any NT response under 24 bytes, including an empty one that comes with an LM
  // response.
  return "none";
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    // Folds only a to z, by hand, so the result does not depend on the locale set by SetLocale:
    // 'n' (110) becomes 'N' (78), while bytes of non-ASCII letters must match exactly.
    x = x >= 'a' && x <= 'z' ? static_cast<char>(x - 32) : x;
    y = y >= 'a' && y <= 'z' ? static_cast<char>(y - 32) : y;
    if (x != y) {
      return false;
    }
  }
  return true;
}

uint64_t FileTimeNow() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // The result counts steps of 100 ns, hence ten per microsecond. One second after the start of
  // 1970 gives 10000000 here and 116444736010000000 in the return value.
  const auto ticks =
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count() * 10;
  constexpr uint64_t kEpochDifference = 116444736000000000ull;  // 1601-01-01 to 1970-01-01
  return static_cast<uint64_t>(ticks) + kEpochDifference;
}

const char* ModeName(ns::ChallengeMode mode) {
  switch (mode) {
    case ns::ChallengeMode::kNtlmV2:
      return "ntlmv2";
    case ns::ChallengeMode::kNtlm2:
      return "ntlm2";
    case ns::ChallengeMode::kNtlmV1:
      return "ntlmv1";
  }
  // Reached only by a value outside the three enumerators.
  return "?";
}

// ---------------------------------------------------------------------------------------------
// The handshake.

class Handler {
 public:
  // Keeps references only, so all three objects must outlive the Handler. Serve ensures it by
  // holding them until RunServer has returned.
  Handler(const Config& config, const Directory& directory, const framework::MethodLibrary& method)
      : config_(config), directory_(directory), method_(method) {}

  // The server's handler: one request of a connection whose handshake is `connection`.
  serve_glue::Reply operator()(std::optional<std::string_view> authorization_header,
                               std::string_view peer, serve_glue::State& c) const {
    serve_glue::Reply res;
    const std::string client(peer);
    // A request without the header leaves the State untouched, so a CHALLENGE sent earlier on this
    // connection can still be answered.
    if (!authorization_header) {
      Unauthorized(res);
      return res;
    }
    const std::string_view authorization = *authorization_header;
    if (authorization.size() > kMaxAuthorizationSize) {
      BadRequest(res, client, 400, "Authorization too long");
      return res;
    }
    const size_t blank = authorization.find(' ');
    // Without a blank, find gives npos and the whole value is the scheme; the token text below is
    // then empty.
    const std::string_view scheme = authorization.substr(0, blank);
    if (!EqualsIgnoringAsciiCase(scheme, "NTLM")) {
      Unauthorized(res);
      return res;
    }
    std::string_view text =
        blank == std::string_view::npos ? std::string_view() : authorization.substr(blank);
    // The text still starts with the blank that ended the scheme, so "NTLM  abc " is trimmed to
    // "abc" before decoding.
    while (!text.empty() && text.front() == ' ') {
      text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
      text.remove_suffix(1);
    }
    std::optional<ns::Bytes> token = ns::DecodeBase64(text);
    if (!token) {
      // A broken token ends the handshake: the client has to start again with a NEGOTIATE, as the
      // outstanding CHALLENGE no longer counts.
      c.challenged = false;
      BadRequest(res, client, 400, "token not base64 or too long");
      return res;
    }
    // Tells ParseToken whether Unicode was agreed. That is known only from the flags of an
    // outstanding CHALLENGE; without one, true is assumed. It has to be read before anything
    // clears c.challenged.
    const bool unicode_before = !c.challenged || (c.challenge_flags & ns::kNegotiateUnicode);
    ns::ParsedToken parsed = ns::ParseToken(*token, unicode_before);
    // The raw bytes can contain password responses; from here on only the parsed form is used.
    OPENSSL_cleanse(token->data(), token->size());
    if (parsed.error != ns::TokenError::kNone) {
      c.challenged = false;
      BadRequest(res, client, 400, ns::TokenErrorText(parsed.error));
      return res;
    }
    // A NEGOTIATE is taken at any point and starts over, as Challenge replaces the values of an
    // earlier CHALLENGE.
    if (parsed.type == ns::kNegotiateType) {
      Challenge(parsed.negotiate, c, res, client);
      return res;
    }
    Authenticate(parsed.authenticate, c, res, client);
    // Wiped by the caller rather than inside Authenticate, so that its early returns are covered
    // too.
    OPENSSL_cleanse(parsed.authenticate.nt_response.data(), parsed.authenticate.nt_response.size());
    OPENSSL_cleanse(parsed.authenticate.lm_response.data(), parsed.authenticate.lm_response.size());
    return res;
  }

 private:
  static void Unauthorized(serve_glue::Reply& res, const std::string& token = "") {
    res.status = 401;
    // With no token the header is a bare "NTLM", which invites a new handshake; with one it
    // carries the CHALLENGE. Both need status 401.
    res.headers.emplace_back("WWW-Authenticate",
                             token.empty() ? std::string("NTLM") : "NTLM " + token);
    res.body = "authentication required\n";
    res.content_type = "text/plain";
  }

  // Does not touch the State; callers that must end the handshake clear c.challenged themselves.
  static void BadRequest(serve_glue::Reply& res, const std::string& client, int status,
                         const char* reason) {
    res.status = status;
    res.body = std::string(reason) + "\n";
    res.content_type = "text/plain";
    Log(client, std::string("outcome bad-request status ") + std::to_string(status) + " reason " +
                    Quoted(reason));
  }

  void Challenge(const ns::NegotiateMessage& negotiate, serve_glue::State& c,
                 serve_glue::Reply& res, const std::string& client) const {
    ns::ChallengeOptions options;
    options.mode = config_.mode;
    options.client_flags = negotiate.flags;
    options.target = config_.target;
    options.timestamp = FileTimeNow();
    // RAND_bytes returns 1 only on success. A predictable challenge would let responses be
    // prepared or replayed, so failure ends in a 500 and also drops any earlier CHALLENGE.
    if (RAND_bytes(options.server_challenge.data(),
                   static_cast<int>(options.server_challenge.size())) != 1) {
      c.challenged = false;
      res.status = 500;
      res.body = "no random challenge\n";
      res.content_type = "text/plain";
      Log(client, "outcome error reason \"RAND_bytes failed\"");
      return;
    }
    c.challenged = true;
    c.server_challenge = options.server_challenge;
    // The flags kept here and the message sent below come from the same options; changing options
    // between the two would leave the State out of step with what the client received.
    c.challenge_flags = ns::ChallengeFlags(options);
    // A steady clock, so setting the system time neither extends nor shortens the handshake
    // timeout.
    c.challenged_at = Clock::now();
    Unauthorized(res, ns::EncodeBase64(ns::BuildChallenge(options)));
  }

  void Authenticate(const ns::AuthenticateMessage& m, serve_glue::State& c, serve_glue::Reply& res,
                    const std::string& client) const {
    // The names are read before any check so that refusals can be logged with them; "?" stands in
    // when they cannot be read.
    const std::optional<ns::Names> names = ns::NamesOf(m);
    const std::string user = names ? ns::Utf16ToUtf8(names->user) : std::string("?");
    const std::string domain = names ? ns::Utf16ToUtf8(names->domain) : std::string("?");
    std::string line = "user " + Quoted(user) + " domain " + Quoted(domain) + " kind " + KindOf(m);
    // Also the case when the CHALLENGE was already spent by an earlier AUTHENTICATE or dropped
    // after a broken token.
    if (!c.challenged) {
      Unauthorized(res);
      Log(client, line + " outcome refused reason \"AUTHENTICATE without a CHALLENGE\"");
      return;
    }
    c.challenged = false;  // one AUTHENTICATE per CHALLENGE
    // The flag is cleared before this test, so a late answer uses up its CHALLENGE as well. With
    // the default of 30, exactly 30 seconds is still in time.
    if (Clock::now() - c.challenged_at > std::chrono::seconds(config_.handshake_seconds)) {
      Unauthorized(res);
      Log(client, line + " outcome refused reason \"challenge expired\"");
      return;
    }
    ns::Record record{};
    // Uses the challenge remembered for this connection, not anything the client claims it was.
    const ns::RecordError built = ns::BuildRecord(m, c.server_challenge, config_.level, &record);
    if (built != ns::RecordError::kNone) {
      Unauthorized(res);
      Log(client, line + " outcome refused reason " + Quoted(ns::RecordErrorText(built)));
      return;
    }
    const Account* account = directory_.Find(user);
    // The domains are compared only when both sides name one. For an account in CORP, "corp" and
    // an empty domain pass, while "OTHER" drops the account.
    if (account && !domain.empty() && !account->domain.empty() &&
        !EqualsIgnoringAsciiCase(domain, account->domain)) {
      account = nullptr;  // the user of another domain
    }
    framework::Session session;
    session.message.assign(record.begin(), record.end());
    OPENSSL_cleanse(record.data(), record.size());
    // A missing account does not end the request here: the method still runs, only with no
    // password queued.
    if (account) {
      session.passwords.push_back(account->Answer());
    }
    session.trace_enabled = config_.trace;
    // The return value goes to the log only; the verdict is taken from the reply and the end code.
    const int32_t result = method_.Run(session);
    int32_t status = 0;
    int32_t error_code = 0;
    int32_t detail_code = 0;
    // The cast below is valid only for a reply of exactly this size. Otherwise the three codes
    // stay 0 in the log, and the login is refused whatever they say.
    const bool replied = session.reply && session.reply->size() == sizeof(AuthRequest_Ext);
    if (replied) {
      const auto* reply = reinterpret_cast<const AuthRequest_Ext*>(session.reply->data());
      status = LoadI32(reply->status);
      error_code = LoadI32(reply->errorCode);
      detail_code = LoadI32(reply->detailCode);
    }
    // All three must hold. end_code is optional and an empty one does not equal 0, so a run that
    // ended without a code is refused.
    const bool ok = replied && status == LSM_STATUS_AUTHENTICATED && session.end_code == 0;
    for (framework::PasswordAnswer& answer : session.passwords) {
      // The size counts 16-bit units but OPENSSL_cleanse takes bytes: a password of 8 units needs
      // 16 bytes wiped. The status codes were copied out before this, so the reply can be wiped
      // too.
      OPENSSL_cleanse(answer.units.data(), answer.units.size() * sizeof(uint16_t));
    }
    OPENSSL_cleanse(session.message.data(), session.message.size());
    if (session.reply) {
      OPENSSL_cleanse(session.reply->data(), session.reply->size());
    }
    line += std::string(" outcome ") + (ok ? "authenticated" : "refused");
    if (!account) {
      line += " reason \"not in the directory\"";
    }
    line += " status " + std::to_string(status) + " errorCode " + std::to_string(error_code) +
            " detailCode " + std::to_string(detail_code) + " veskar " + std::to_string(result) +
            " end " + (session.end_code ? std::to_string(*session.end_code) : std::string("none")) +
            " fetches " + std::to_string(session.password_fetches);
    Log(client, line, config_.trace ? &session.trace_lines : nullptr);
    if (ok) {
      res.status = 200;
      // Gives the user name as the directory spells it, not as the client typed it.
      res.body = account->user + "\n";
      res.content_type = "text/plain; charset=utf-8";
    } else {
      // The CHALLENGE is spent, so this bare offer makes the client begin again with a NEGOTIATE.
      Unauthorized(res);
    }
  }

  const Config& config_;
  const Directory& directory_;
  const framework::MethodLibrary& method_;
};

// ---------------------------------------------------------------------------------------------
// Options.

bool ParseNumber(const std::string& text, long long low, long long high, long long* out) {
  // strtoll reads an empty text as 0 and reports no error, so "--port=" with no value would pass
  // as port 0.
  if (text.empty()) {
    return false;
  }
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so a leftover value would make a good
  // number look bad.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // The end check refuses trailing characters such as "80x". On failure *out keeps its old value.
  if (errno != 0 || *end != '\0' || v < low || v > high) {
    return false;
  }
  *out = v;
  return true;
}

// Stops at the first bad option and sets *error only then, so error must not be null.
std::optional<Config> ParseConfig(const std::map<std::string, std::string>& values,
                                  const std::set<std::string>& flags, std::string* error) {
  Config config;
  // Null means the option was not given, which differs from one given with an empty value.
  auto get = [&values](const char* name) -> const std::string* {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  };
  long long n = 0;
  if (const std::string* v = get("bind")) {
    config.bind = *v;
  }
  if (const std::string* v = get("port")) {
    // Port 0 is allowed and by socket convention asks the system for a free port; Serve prints the
    // port that the server reports back.
    if (!ParseNumber(*v, 0, 65535, &n)) {
      *error = "--port needs a number from 0 to 65535";
      return std::nullopt;
    }
    config.port = static_cast<int>(n);
  }
  if (const std::string* v = get("challenge")) {
    if (*v == "ntlmv2") {
      config.mode = ns::ChallengeMode::kNtlmV2;
    } else if (*v == "ntlm2") {
      config.mode = ns::ChallengeMode::kNtlm2;
    } else if (*v == "ntlmv1") {
      config.mode = ns::ChallengeMode::kNtlmV1;
    } else {
      *error = "--challenge is ntlmv2, ntlm2 or ntlmv1";
      return std::nullopt;
    }
  }
  if (const std::string* v = get("level")) {
    // The bounds are exactly those of int32_t.
    if (!ParseNumber(*v, -2147483648LL, 2147483647LL, &n)) {
      *error = "--level needs an integer";
      return std::nullopt;
    }
    config.level = static_cast<int32_t>(n);
  }
  if (const std::string* v = get("threads")) {
    if (!ParseNumber(*v, 1, 256, &n)) {
      *error = "--threads needs a number from 1 to 256";
      return std::nullopt;
    }
    config.threads = static_cast<size_t>(n);
  }
  if (const std::string* v = get("max-connections")) {
    if (!ParseNumber(*v, 1, 1000000, &n)) {
      *error = "--max-connections needs a number from 1 to 1000000";
      return std::nullopt;
    }
    config.max_connections = static_cast<size_t>(n);
  }
  if (const std::string* v = get("handshake-timeout")) {
    if (!ParseNumber(*v, 1, 3600, &n)) {
      *error = "--handshake-timeout needs a number of seconds from 1 to 3600";
      return std::nullopt;
    }
    config.handshake_seconds = static_cast<int>(n);
  }
  if (const std::string* v = get("target")) {
    std::u16string target;
    for (char ch : *v) {
      // Widening byte by byte gives correct UTF-16 only for ASCII; a UTF-8 letter would turn into
      // two wrong characters.
      if (static_cast<unsigned char>(ch) > 0x7f || ch == '\0') {
        *error = "--target takes an ASCII name";
        return std::nullopt;
      }
      target.push_back(static_cast<char16_t>(ch));
    }
    // 15 characters is the longest NetBIOS name.
    if (target.empty() || target.size() > 15) {
      *error = "--target takes 1 to 15 characters";
      return std::nullopt;
    }
    config.target = target;
  }
  config.trace = flags.count("trace") > 0;
  return config;
}

// SetLocale makes towupper, which the method applies to NTLMv2 user names, upper-case
// non-ASCII letters as clients do: the environment's locale, or C.UTF-8 where that is not UTF-8.
void SetLocale() {
  // Returns null when the environment names a locale that is not installed. nl_langinfo then
  // reports on the locale in force, so it must be asked after this call.
  const char* chosen = std::setlocale(LC_CTYPE, "");
  if (!chosen || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
    (void)std::setlocale(LC_CTYPE, "C.UTF-8");
  }
}

// RaiseDescriptorLimit lets serve hold as many connections as the hard limit on descriptors
// allows: idle and slow connections cost a descriptor each, not a thread.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    // A process may raise its soft limit up to the hard one without privileges. If that fails, the
    // server simply runs with the limit it had.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int Serve(const std::map<std::string, std::string>& values, const std::set<std::string>& flags,
          const Directory& directory, const framework::MethodLibrary& method) {
  std::string error;
  const std::optional<Config> config = ParseConfig(values, flags, &error);
  if (!config) {
    (void)std::fprintf(stderr, "veskar-host: %s\n", error.c_str());
    return kExitUsage;
  }
  // The locale belongs to the whole process and setlocale must not race with threads that use it,
  // so this comes before RunServer.
  SetLocale();
  RaiseDescriptorLimit();

  serve_glue::Settings settings;
  settings.bind = config->bind;
  settings.port = static_cast<uint16_t>(config->port);
  settings.threads = config->threads;
  settings.max_connections = config->max_connections;
  settings.max_header_bytes = kMaxHeadersSize;
  settings.max_line = kMaxAuthorizationSize;
  settings.max_body = kMaxBodySize;
  settings.request_timeout = kRequestTimeout;
  settings.idle_timeout = kIdleTimeout;
  settings.connection_timeout = kConnectionTimeout;
  settings.max_requests_per_connection = kMaxRequestsPerConnection;
  // Refers to config, which lives on this stack frame; that works because RunServer returns only
  // when the server is done.
  const Handler handler(*config, directory, method);
  // The address line goes to standard output and is flushed at once, since output to a pipe is
  // buffered and a program waiting for the port would not see it. The settings go to standard
  // error with the log.
  auto ready = [&config, &directory](uint16_t port) {
    (void)std::printf("listening on %s:%u\n", config->bind.c_str(), static_cast<unsigned>(port));
    (void)std::fflush(stdout);
    (void)std::fprintf(stderr,
                       "%s serve: challenge %s, level %d, %zu threads, at most %zu connections, "
                       "handshake timeout %d s, directory %s\n",
                       Now().c_str(), ModeName(config->mode), config->level, config->threads,
                       config->max_connections, config->handshake_seconds,
                       directory.source.c_str());
  };
  auto log = [](std::string_view peer, std::string_view text) {
    Log(std::string(peer), std::string(text));
  };
  // A failure leaves its reason in error; a normal stop returns true and ends with exit code 0.
  if (!serve_glue::RunServer(settings, std::cref(handler), log, ready, &error)) {
    (void)std::fprintf(stderr, "veskar-host: %s\n", error.c_str());
    return kExitUsage;
  }
  (void)std::fprintf(stderr, "%s serve: stopped\n", Now().c_str());
  return kExitOk;
}

}  // namespace host
