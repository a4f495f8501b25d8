// veskar-host: runs logins through libveskar.so over the framework stand-in, as a framework does.
//   veskar-host demo    one login of every response kind, both record forms; checks each outcome
//   veskar-host login   one login from a password, user, kind, form and level
//   veskar-host replay  one request record from a file or standard input
//   veskar-host serve   an HTTP server on which real NTLM clients log in
//   veskar-host users   manages the user directory file
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "acceptor/login_runner.h"
#include "base/command_line.h"
#include "base/directory.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/options.h"
#include "cli/users.h"
#include "framework.h"
#include "ntlm_client.h"
#include "oracle.h"
#include "records.h"
#include "result_codes.h"
#include "serve/serve.h"
#include "wipe.h"

namespace host {
namespace {

using ntlm_client::Bytes;
using ntlm_client::Form;
using ntlm_client::KeySource;
using ntlm_client::Kind;
using ntlm_client::Login;

constexpr int kExitAuthenticated = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

using Options = CommandLine;

struct KindName {
  const char* option;
  Kind kind;
};
constexpr KindName kKinds[] = {
    {"lm", Kind::kLm},         {"ntlmv1", Kind::kNtlmV1}, {"ntlm2", Kind::kNtlm2Session},
    {"ntlmv2", Kind::kNtlmV2}, {"lmv2", Kind::kLmV2},     {"prent-lm", Kind::kPreNtLmHash}};

// ---------------------------------------------------------------------------------------------
// Running one record.

using Run = acceptor::MethodRun;

// ScriptOf is the framework session that serves `record` with `answer` for every fetch.
framework::Session ScriptOf(const Bytes& record,
                            const std::optional<framework::PasswordAnswer>& answer) {
  framework::Session session;
  session.message = record;
  if (answer) {
    session.passwords.push_back(*answer);
  }
  return session;
}

Run RunRecord(const framework::MethodLibrary& method, const Bytes& record,
              const std::optional<framework::PasswordAnswer>& answer, bool trace) {
  return acceptor::RunMethodOnce(method, record, answer, trace);
}

std::string Printable(const std::string& line) {
  std::string out;
  for (char c : line) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

void PrintTrace(const Run& run) {
  for (const std::string& line : run.trace_lines) {
    std::cout << "trace: " << Printable(line) << "\n";
  }
}

std::optional<Form> FormOfLength(size_t n) {
  if (n == ntlm_client::LayoutOf(Form::kPreExt).size) {
    return Form::kPreExt;
  }
  if (n == ntlm_client::LayoutOf(Form::kExt).size) {
    return Form::kExt;
  }
  return std::nullopt;
}

// PrintReply prints the decoded result of one run; it returns the exit code it stands for.
int PrintReply(const Run& run, const Bytes& request, bool show_secrets, bool raw) {
  std::cout << "veskar returned      " << run.veskar_result << "\n";
  std::cout << "framework end code   "
            << (run.end_code ? std::to_string(*run.end_code) : std::string("(none)")) << "\n";
  std::cout << "password fetches     " << run.fetches << "\n";
  if (!run.reply) {
    std::cout << "reply                none\n";
    return kExitRefused;
  }
  const host::Bytes& reply = *run.reply;
  const std::optional<Form> form = FormOfLength(reply.size());
  std::cout << "reply                " << reply.size() << " bytes";
  if (!form) {
    std::cout << " (no record form)\n";
    return kExitRefused;
  }
  std::cout << (*form == Form::kExt ? " (extended form)" : " (pre-extended form)") << "\n";
  const ntlm_client::Reply r = ntlm_client::ReadReply(*form, reply);
  const ntlm_client::Reply sent = request.size() == reply.size()
                                      ? ntlm_client::ReadReply(*form, request)
                                      : ntlm_client::Reply{};
  std::cout << "status               " << r.status
            << (r.status == ntlm_client::kStatusAuthenticated ? " (authenticated)" : " (failed)")
            << "\n";
  std::cout << "errorCode            " << r.error_code << " (" << TextOfResult(r.error_code).meaning
            << ")\n";
  std::cout << "detailCode           " << r.detail_code << "\n";
  const bool key_set = r.session_key != sent.session_key;
  std::cout << "sessionKey           " << (key_set ? "set" : "as sent");
  if (show_secrets) {
    std::cout << "  " << ntlm_client::Hex(r.session_key);
  } else if (key_set) {
    std::cout << " (--show-secrets prints it)";
  }
  std::cout << "\n";
  if (raw) {
    std::cout << "raw reply            " << ntlm_client::Hex(reply) << "\n";
  }
  const bool ok = r.status == ntlm_client::kStatusAuthenticated && run.end_code == 0;
  return ok ? kExitAuthenticated : kExitRefused;
}

std::unique_ptr<framework::MethodLibrary> LoadMethod(const Options& options) {
  const std::string path = options.common.library.value_or(DefaultMethodLibrary());
  std::string error;
  auto method = framework::MethodLibrary::Load(path, &error);
  if (!method) {
    std::cerr << "veskar-host: cannot load the method: " << error << "\n";
  }
  return method;
}

// LoadChosenDirectory loads the directory the options name (see LoadConfiguredDirectory); demo,
// which shows the method on the example users, takes the built-in directory when none is named.
std::optional<Directory> LoadChosenDirectory(const Options& options, bool builtin_by_default) {
  if (builtin_by_default && !options.common.directory) {
    return BuiltInDirectory();
  }
  std::string error;
  std::optional<Directory> directory =
      LoadConfiguredDirectory(options.common.directory, "veskar-host", &error);
  if (!directory) {
    std::cerr << "veskar-host: " << error << "\n";
  }
  return directory;
}

// Loaded is what demo and serve run on: the directory and the method.
struct Loaded {
  Directory directory;
  std::unique_ptr<framework::MethodLibrary> method;
};

// LoadDirectoryAndMethod loads both, or says on stderr why it cannot.
std::optional<Loaded> LoadDirectoryAndMethod(const Options& options, bool builtin_by_default) {
  std::optional<Directory> directory = LoadChosenDirectory(options, builtin_by_default);
  if (!directory) {
    return std::nullopt;
  }
  auto method = LoadMethod(options);
  if (!method) {
    return std::nullopt;
  }
  return Loaded{std::move(*directory), std::move(method)};
}

// AnswerOf builds the framework's password answer from the account, overridden by options.
std::optional<framework::PasswordAnswer> AnswerOf(const AnswerSettings& options,
                                                  const Account* account) {
  Account a = account ? *account : Account{};
  if (!account && !options.password && !options.fetch_result) {
    return std::nullopt;
  }
  if (options.password && !account) {
    a.password = *options.password;
  }
  if (options.expired) {
    a.expired = true;
  }
  if (options.grace) {
    a.grace_logins = *options.grace;
  }
  if (options.fetch_result) {
    a.result = *options.fetch_result;
  }
  return a.Answer();
}

bool ReadPassword(const LoginSettings& options, std::string* password, std::string* error) {
  if (options.answer.password) {
    *password = *options.answer.password;
    return true;
  }
  if (options.password_file) {
    std::ifstream in(*options.password_file, std::ios::binary);
    if (!in) {
      *error = *options.password_file + ": cannot open the password file";
      return false;
    }
    std::getline(in, *password);
    if (!password->empty() && password->back() == '\r') {
      password->pop_back();
    }
    return true;
  }
  // Prompt, without echo when standard input is a terminal.
  termios saved{};
  const bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::cerr << "password: " << std::flush;
  const bool got = static_cast<bool>(std::getline(std::cin, *password));
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cerr << "\n";
  }
  if (!got) {
    *error = "no password given";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// login

int Usage(const std::string& error) {
  std::cerr << "veskar-host: " << error << "\n"
            << "run 'veskar-host --help' or 'veskar-host COMMAND --help' for the options\n";
  return kExitUsage;
}

// LoginOf fills the client's side of `login` for `account` from the options: the names, the
// kind, the form, the level and the key. Returns the text of a usage error, or empty.
std::string LoginOf(const LoginSettings& l, const Account& account, Login* login) {
  login->user = ntlm_client::Utf8ToUtf16(account.user);
  login->domain = ntlm_client::Utf8ToUtf16(l.domain.value_or(account.domain));
  const std::string& kind = l.kind;
  bool known = false;
  for (const KindName& k : kKinds) {
    if (kind == k.option) {
      login->kind = k.kind;
      known = true;
    }
  }
  if (!known) {
    return "unknown kind '" + kind + "'";
  }
  const std::string& form = l.form;
  if (form != "pre" && form != "ext") {
    return "--form is pre or ext";
  }
  login->form = form == "pre" ? Form::kPreExt : Form::kExt;
  login->lm_compatibility_level = l.level;
  if (l.key) {
    const std::string& key = *l.key;
    if (key != "nt" && key != "lm") {
      return "--key is nt or lm";
    }
    login->key = key == "nt" ? KeySource::kNtHash : KeySource::kLmHash;
  }
  return {};
}

// SaveRequest writes the request record to `path`; false when it cannot.
bool SaveRequest(const std::string& path, const Bytes& record) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(record.data()),
            static_cast<std::streamsize>(record.size()));
  return static_cast<bool>(out);
}

// PrintLogin says what the login is, and with --show-secrets the client's responses.
void PrintLogin(const Login& login, const Account& account, const std::string& domain,
                bool show_secrets) {
  std::cout << "login                user " << account.user << ", domain " << domain << ", "
            << ntlm_client::KindName(login.kind) << ", "
            << (login.form == Form::kExt ? "extended" : "pre-extended") << " form, level "
            << login.lm_compatibility_level << "\n";
  if (show_secrets) {
    const ntlm_client::ResponsePair responses = ntlm_client::Responses(login);
    std::cout << "ntResponse           " << ntlm_client::Hex(responses.nt) << "\n";
    if (login.form == Form::kExt) {
      std::cout << "lmResponse           " << ntlm_client::Hex(responses.lm) << "\n";
    }
  }
}

// ExplainRefusal says why the method refused `login`, from what the oracle says of the same login
// with the directory's own password.
void ExplainRefusal(const Login& login, const Account& account,
                    const std::optional<framework::PasswordAnswer>& answer) {
  Login with_directory_password = login;
  with_directory_password.password.assign(account.password.view());
  const oracle::Expected with_right =
      oracle::Predict(ScriptOf(ntlm_client::BuildRecord(with_directory_password), answer));
  SecureWipe(with_directory_password.password.data(), with_directory_password.password.size());
  std::cout << "why                  ";
  if (with_right.status == ntlm_client::kStatusAuthenticated) {
    std::cout << "the response does not prove the directory's password\n";
  } else if (with_right.error_code != kWrongPassword && with_right.error_code != kOk) {
    std::cout << "the password fetch failed, so no response was checked\n";
  } else {
    std::cout << "a " << ntlm_client::KindName(login.kind) << " response is not accepted at level "
              << login.lm_compatibility_level << " in this form\n";
  }
}

// PrintSessionKeyCheck compares the session key of the method's reply with the client's.
void PrintSessionKeyCheck(const Login& login, const host::Bytes& reply) {
  const ntlm_client::Reply r = ntlm_client::ReadReply(login.form, reply);
  std::cout << "session key check    "
            << (r.session_key == ntlm_client::ExpectedSessionKey(login)
                    ? "as the client derives it"
                    : "DIFFERS from the client's")
            << "\n";
}

int CommandLogin(const Options& options) {
  const std::optional<Directory> directory = LoadChosenDirectory(options, false);
  if (!directory) {
    return kExitUsage;
  }
  const LoginSettings& l = options.login;
  const Account* account = directory->Find(l.user);
  if (!account) {
    // Refused as serve and the helper refuse it: not a mistake on the command line.
    std::cerr << "veskar-host: no user '" << l.user << "' in the directory " << directory->source
              << "\n";
    return kExitRefused;
  }
  Login login;
  if (const std::string error = LoginOf(l, *account, &login); !error.empty()) {
    return Usage(error);
  }
  std::string error;
  if (!ReadPassword(l, &login.password, &error)) {
    return Usage(error);
  }
  // The password given is the client's: the directory's answers the fetches.
  AnswerSettings answer_options = l.answer;
  answer_options.password.reset();
  const std::optional<framework::PasswordAnswer> answer = AnswerOf(answer_options, account);
  const Bytes record = ntlm_client::BuildRecord(login);
  if (l.save_request && !SaveRequest(*l.save_request, record)) {
    return Usage(*l.save_request + ": cannot write the request");
  }
  auto method = LoadMethod(options);
  if (!method) {
    return kExitUsage;
  }
  PrintLogin(login, *account, l.domain.value_or(account->domain), options.common.show_secrets);
  const Run run = RunRecord(*method, record, answer, options.common.trace);
  PrintTrace(run);
  const int code = PrintReply(run, record, options.common.show_secrets, false);
  if (code != kExitAuthenticated && run.reply) {
    ExplainRefusal(login, *account, answer);
  }
  if (code == kExitAuthenticated && run.reply) {
    PrintSessionKeyCheck(login, *run.reply);
  }
  return code;
}

// ---------------------------------------------------------------------------------------------
// replay

int CommandReplay(const Options& options) {
  const ReplaySettings& r = options.replay;
  const std::string& in_path = r.in;
  std::string text;
  // A record is 3040 bytes at most; its hexadecimal text, with blanks, a few times that.
  constexpr size_t kMaxRecordText = 1 << 20;
  if (std::string error; !ReadNamedFile(in_path, kMaxRecordText, &text, &error)) {
    std::cerr << "veskar-host: " << error << "\n";
    return kExitUsage;
  }
  Bytes record;
  const std::optional<Bytes> as_hex = ntlm_client::FromHex(text);
  if (r.hex || (!r.binary && as_hex && !text.empty())) {
    if (!as_hex) {
      return Usage(in_path + ": not hexadecimal text");
    }
    record = *as_hex;
  } else {
    record.assign(text.begin(), text.end());
  }

  const std::optional<Directory> directory = LoadChosenDirectory(options, false);
  if (!directory) {
    return kExitUsage;
  }
  // The user whose password answers the fetches: --user, else the record's userName.
  std::string user = r.user.value_or("");
  if (user.empty()) {
    if (const std::optional<Form> form = FormOfLength(record.size())) {
      const size_t at = *form == Form::kExt ? offsetof(AuthRequest_Ext, userName)
                                            : offsetof(AuthRequest_PreExt, userName);
      for (size_t i = 0; i + 1 < VESKAR_USER_NAME_FIELD_SIZE; i += 2) {
        const auto unit = static_cast<uint16_t>(record[at + i] | (record[at + i + 1] << 8));
        if (unit == 0) {
          break;
        }
        // Names are looked up by their ASCII letters; other units cannot match a name anyway.
        user.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
      }
    }
  }
  const Account* account = r.answer.password ? nullptr : directory->Find(user);
  const std::optional<framework::PasswordAnswer> answer = AnswerOf(r.answer, account);
  if (!answer) {
    std::cout << "no password answer   user '" << user << "' is not in " << directory->source
              << ": every fetch fails with -1697\n";
  }
  auto method = LoadMethod(options);
  if (!method) {
    return kExitUsage;
  }
  const Run run = RunRecord(*method, record, answer, options.common.trace);
  PrintTrace(run);
  return PrintReply(run, record, options.common.show_secrets, r.raw);
}

// ---------------------------------------------------------------------------------------------
// demo

struct DemoRow {
  const char* user;
  Form form;
  Kind kind;
  int32_t level;
  bool password_right;
  std::optional<KeySource> key = std::nullopt;
};

// DemoRows are every response kind in both forms at levels 3, 4 and 5 with the right password and
// at level 3 with a wrong one, an NTLMv2 response keyed by the LM hash, and the directory's
// expired and switched-off accounts. The oracle gives each row's verdict.
std::vector<DemoRow> DemoRows() {
  constexpr Kind kDemoKinds[] = {Kind::kLm,     Kind::kNtlmV1, Kind::kNtlm2Session,
                                 Kind::kNtlmV2, Kind::kLmV2,   Kind::kPreNtLmHash};
  std::vector<DemoRow> rows;
  for (Form form : {Form::kPreExt, Form::kExt}) {
    for (Kind kind : kDemoKinds) {
      for (int32_t level : {3, 4, 5}) {
        rows.push_back({"User", form, kind, level, true});
      }
      rows.push_back({"User", form, kind, 3, false});
    }
    rows.push_back({"User", form, Kind::kNtlmV2, 3, true, KeySource::kLmHash});
  }
  for (const char* user : {"Grace", "Unlimited", "Expired", "Off"}) {
    rows.push_back({user, Form::kExt, Kind::kNtlmV2, 3, true});
  }
  return rows;
}

int CommandDemo(const Options& options) {
  // The rows name the example's users: the demo runs on its own directory, never on an installed
  // or configured one.
  if (options.common.directory) {
    std::cerr << "veskar-host: demo runs on its own example directory; --directory "
              << *options.common.directory << " is not read\n";
  }
  const Directory directory = BuiltInDirectory();
  auto loaded_method = LoadMethod(options);
  if (!loaded_method) {
    return kExitUsage;
  }
  const framework::MethodLibrary& method = *loaded_method;
  std::printf("%-10s %-7s %-11s %5s %-8s %-13s %9s %10s %7s %-5s %s\n", "user", "form", "kind",
              "level", "password", "outcome", "errorCode", "detailCode", "fetches", "key", "check");
  int mismatches = 0;
  int rows = 0;
  for (const DemoRow& row : DemoRows()) {
    const Account* account = directory.Find(row.user);
    if (!account) {
      std::printf("%-10s (not in the directory %s)\n", row.user, directory.source.c_str());
      ++rows;
      ++mismatches;
      continue;
    }
    Login login;
    login.form = row.form;
    login.kind = row.kind;
    login.key = row.key;
    login.user = ntlm_client::Utf8ToUtf16(account->user);
    login.domain = ntlm_client::Utf8ToUtf16(account->domain);
    login.password = std::string(account->password.view()) + (row.password_right ? "" : "-wrong");
    login.lm_compatibility_level = row.level;
    const Bytes record = ntlm_client::BuildRecord(login);
    const Run run = RunRecord(method, record, account->Answer(), options.common.trace);
    const oracle::Expected want = oracle::Predict(ScriptOf(record, account->Answer()));

    std::string kind = ntlm_client::KindName(row.kind);
    if (row.key) {
      kind += *row.key == KeySource::kLmHash ? "/LM" : "/NT";
    }
    std::string check;
    ntlm_client::Reply got{};
    bool key_set = false;
    if (!run.reply || run.reply->size() != record.size()) {
      check = "MISMATCH: no reply of the request's length";
    } else {
      got = ntlm_client::ReadReply(row.form, *run.reply);
      key_set = got.session_key != login.session_key;
      const bool key_ok = got.session_key == want.key.value_or(login.session_key);
      std::ostringstream why;
      if (got.status != want.status) {
        why << " status " << want.status;
      }
      if (got.error_code != want.error_code) {
        why << " errorCode " << want.error_code;
      }
      if (got.detail_code != want.detail_code) {
        why << " detailCode " << want.detail_code;
      }
      if (run.fetches != want.fetches) {
        why << " fetches " << want.fetches;
      }
      if (!key_ok) {
        why << (want.key ? " key as the client derives it" : " key unset");
      }
      if (run.end_code != want.end_code) {
        why << " end code " << want.end_code;
      }
      check = why.str().empty() ? "ok" : "MISMATCH, expected" + why.str();
    }
    if (check != "ok") {
      ++mismatches;
    }
    ++rows;
    std::printf("%-10s %-7s %-11s %5d %-8s %-13s %9d %10d %7d %-5s %s\n", account->user.c_str(),
                row.form == Form::kExt ? "ext" : "pre-ext", kind.c_str(), row.level,
                row.password_right ? "right" : "wrong",
                got.status == ntlm_client::kStatusAuthenticated ? "authenticated" : "refused",
                got.error_code, got.detail_code, run.fetches, key_set ? "set" : "-", check.c_str());
    if (options.common.trace) {
      PrintTrace(run);
    }
  }
  std::printf("%d logins, %d as the oracle gives, %d not\n", rows, rows - mismatches, mismatches);
  return mismatches == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// serve (serve.cc)

int CommandServe(const Options& options) {
#ifdef VESKAR_HOST_SERVE
  if (!options.common.directory) {
    // veskar-authd runs the logins: serve reads no directory and loads no method.
    return Serve(options.serve, options.common.trace, nullptr, nullptr);
  }
  std::optional<Loaded> loaded = LoadDirectoryAndMethod(options, false);
  if (!loaded) {
    return kExitUsage;
  }
  return Serve(options.serve, options.common.trace, &loaded->directory, loaded->method.get());
#else
  (void)options;
  return Usage("serve is not built here (it needs Boost.Beast, Debian libboost-dev)");
#endif
}

}  // namespace
}  // namespace host

namespace host {
namespace {

// OpenSSL's one-time set-up (its random generator, the HMAC-MD5 fetch) runs as the program
// loads, before main and before any login: an allocation that fails inside it can leave OpenSSL
// unusable for good, or (OpenSSL 3.0 on i386) a lock unset that a later fetch takes and crashes
// on. Main refuses to run when it failed.
const bool crypto_ready = [] {
  try {
    std::string error;
    return WarmUpCrypto(&error);
  } catch (...) {
    return false;
  }
}();

int Main(int argc, char** argv) {
  // The method upper-cases NTLMv2 user names with towupper. Clients use the plain Unicode case
  // mapping, which C.UTF-8 gives; a locale from the environment may not (under tr_TR.UTF-8
  // towupper('i') is U+0130, and every NTLMv2 login of a name with an 'i' would fail).
  (void)std::setlocale(LC_ALL, "C.UTF-8");
  // Every command holds passwords: no core dump may carry them.
  if (std::string error; !DisableCoreDumps(&error)) {
    std::cerr << "veskar-host: " << error << "\n";
    return 2;
  }
  if (!crypto_ready) {
    std::cerr << "veskar-host: OpenSSL does not start (random generator or HMAC-MD5)\n";
    return 2;
  }
  Options options;
  if (const std::optional<int> code = ParseCommandLine(argc, argv, &options)) {
    return *code;
  }
  if (options.command == "demo") {
    return CommandDemo(options);
  }
  if (options.command == "login") {
    return CommandLogin(options);
  }
  if (options.command == "replay") {
    return CommandReplay(options);
  }
  if (options.command == "serve") {
    return CommandServe(options);
  }
  if (options.command == "users") {
    return RunUsers(options.users, options.common.directory);
  }
  return Usage("unknown command '" + options.command + "'");
}

}  // namespace
}  // namespace host

// Every command ends here: an exception (no memory, a failed conversion) is answered with a
// message and exit code 2, never an abort. The messages are fixed text, written without
// allocating.
int main(int argc, char** argv) {
  try {
    return host::Main(argc, argv);
  } catch (const std::bad_alloc&) {
    (void)std::fputs("veskar-host: out of memory\n", stderr);
  } catch (const std::exception& e) {
    (void)std::fputs("veskar-host: ", stderr);
    (void)std::fputs(e.what(), stderr);
    (void)std::fputs("\n", stderr);
  } catch (...) {
    (void)std::fputs("veskar-host: internal error\n", stderr);
  }
  return 2;
}
