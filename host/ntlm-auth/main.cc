// veskar-ntlm-auth: an ntlm_auth-compatible helper that logs users in through libveskar.so, for
// the servers that run ntlm_auth (Squid, Dovecot, FreeRADIUS). It takes ntlm_auth's option names,
// so that an existing configuration only changes the program's path:
//   --helper-protocol=squid-2.5-ntlmssp      NTLM: the line protocol of Squid and Dovecot
//   --helper-protocol=gss-spnego             Negotiate (SPNEGO around NTLMSSP): Squid, Dovecot
//   --helper-protocol=squid-2.5-basic        Basic: user and password lines from Squid
//   --request-nt-key --username --challenge --nt-response
//                                            one MS-CHAP check (FreeRADIUS), NT_KEY on a match
// The line protocols read standard input and answer on standard output. Standard error carries
// the log: refusals, malformed lines (rate-limited) and warnings; successful logins only with
// --debug, since some servers (Dovecot) file every line of it as an error.
// It asks veskar-authd to run each login (--socket, default /run/veskar/authd.sock): the daemon
// owns the directory, the guard and the grace logins, and this program holds no password. Only
// --directory FILE (or `builtin`, the example directory) runs the logins in this process instead.

#include <CLI/CLI.hpp>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acceptor/acceptor.h"
#include "acceptor/daemon_login_service.h"
#include "acceptor/login_service.h"
#include "base/directory.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "framework.h"
#include "ntlm-auth/acceptor_side.h"
#include "ntlm-auth/basic_protocol.h"
#include "ntlm-auth/nt_key.h"
#include "ntlm-auth/spnego_side.h"
#include "ntlm-auth/squid_protocol.h"
#include "wipe.h"

#ifndef VESKAR_VERSION
#define VESKAR_VERSION "unknown"
#endif

namespace host::helper {
namespace {

constexpr char kProgram[] = "veskar-ntlm-auth";
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

struct Options {
  std::string helper_protocol;
  std::string username;
  std::string domain;
  std::string workstation;
  std::string challenge;
  std::string nt_response;
  std::string lm_response;
  bool request_nt_key = false;
  bool request_lm_key = false;
  bool allow_mschapv2 = false;
  bool use_cached_creds = false;
  bool diagnostics = false;
  std::string debuglevel;
  std::string configfile;
  std::vector<std::string> smb_options;
  std::string require_membership_of;
  std::string password;
  std::optional<std::string> directory;
  std::string socket = acceptor::DefaultSocketPath();
  std::string library;
  bool trace = false;
  bool debug = false;
  bool version = false;
  std::optional<int> level;
  std::string answers = "classic";
  std::string challenge_mode = "ntlmv2";
  std::string target;  // empty: the directory's domain

  ~Options() {
    for (std::string* s : {&challenge, &nt_response, &lm_response, &password}) {
      SecureWipe(s->data(), s->size());
    }
  }
};

int Usage(const std::string& error) {
  std::cerr << kProgram << ": " << error << " (--help lists the options)\n";
  return kExitUsage;
}

std::unique_ptr<framework::MethodLibrary> LoadMethod(const Options& options) {
  const std::string path = options.library.empty() ? DefaultMethodLibrary() : options.library;
  std::string error;
  auto method = framework::MethodLibrary::Load(path, &error);
  if (!method) {
    std::cerr << kProgram << ": cannot load the method: " << error << "\n";
  }
  return method;
}

// Logins is where this run's logins go: veskar-authd, or this process with --directory.
struct Logins {
  std::unique_ptr<Directory> directory;  // on the heap: the service holds its address
  std::unique_ptr<framework::MethodLibrary> method;
  std::unique_ptr<acceptor::LoginService> service;
  std::string domain;  // the directory's domain, for the CHALLENGE's TargetName
};

// MakeLogins sets the logins up; nullopt (after a message) when this process cannot run them.
std::optional<Logins> MakeLogins(const Options& options) {
  Logins logins;
  if (!options.directory) {
    auto daemon = std::make_unique<acceptor::DaemonLoginService>(options.socket, "ntlm-auth");
    if (options.target.empty()) {
      // Without the daemon now, the CHALLENGE names DOMAIN and every login answers BH.
      std::string error;
      logins.domain = daemon->DirectoryDomain(&error).value_or("");
      if (!error.empty()) {
        log::Note(std::string(kProgram) + ": " + error);
      }
    }
    logins.service = std::move(daemon);
    return logins;
  }
  std::string error;
  std::optional<Directory> directory = *options.directory == "builtin"
                                           ? std::optional(BuiltInDirectory())
                                           : LoadDirectory(*options.directory, &error);
  if (!directory) {
    std::cerr << kProgram << ": " << error << "\n";
    return std::nullopt;
  }
  logins.directory = std::make_unique<Directory>(std::move(*directory));
  logins.method = LoadMethod(options);
  if (!logins.method) {
    return std::nullopt;
  }
  for (const Account& account : logins.directory->accounts) {
    if (!account.domain.empty()) {
      logins.domain = account.domain;
      break;
    }
  }
  logins.service =
      std::make_unique<acceptor::InProcessLoginService>(*logins.directory, *logins.method);
  return logins;
}

// DomainOnly is a directory that says only its domain, for ChallengeTarget.
Directory DomainOnly(const std::string& domain) {
  Directory directory;
  Account account;
  account.domain = domain;
  directory.accounts.push_back(std::move(account));
  return directory;
}

// ---------------------------------------------------------------------------------------------
// --request-nt-key: one MS-CHAP check.

int CheckChallengeResponse(const Options& options) {
  if (options.username.empty()) {
    return Usage("--username is required with --challenge and --nt-response");
  }
  NtKeyRequest request;
  if (!ParseHexExact(options.challenge, request.challenge)) {
    return Usage("--challenge takes 16 hexadecimal digits (8 bytes)");
  }
  if (options.nt_response.empty()) {
    return Usage("--nt-response is required: only the NT response is checked");
  }
  if (!ParseHexExact(options.nt_response, request.nt_response)) {
    return Usage("--nt-response takes 48 hexadecimal digits (24 bytes)");
  }
  if (!options.lm_response.empty()) {
    std::array<uint8_t, 24> lm{};
    const bool ok = ParseHexExact(options.lm_response, lm);
    SecureWipe(lm.data(), lm.size());
    if (!ok) {
      return Usage("--lm-response takes 48 hexadecimal digits (24 bytes)");
    }
  }
  request.level = options.level.value_or(kMaxNtKeyLevel);
  if (request.level < 0 || request.level > kMaxNtKeyLevel) {
    return Usage("--level is 0 to 4 with --nt-response: level 5 runs no 24-byte check");
  }
  // ntlm_auth takes DOMAIN\user in --username too; user@domain is split the same way.
  ntlmssp::SplitName names = ntlmssp::SplitLookupName(options.username, options.domain);
  request.user = std::move(names.user);
  request.domain = std::move(names.domain);
  if (options.request_lm_key) {
    std::cerr << kProgram << ": --request-lm-key: no LM key is given, only the NT key\n";
  }
  std::optional<Logins> logins = MakeLogins(options);
  if (!logins) {
    return kExitUsage;
  }
  NtKeyOutcome outcome;
  CheckNtResponse(*logins->service, request, &outcome);
  const MethodRun& run = outcome.run;
  std::string line = "user " + ntlmssp::QuoteForLog(request.user) + " domain " +
                     ntlmssp::QuoteForLog(request.domain) + " kind 24-byte outcome " +
                     (outcome.accepted ? "authenticated" : "refused") + " match " +
                     MatchName(outcome.match);
  if (!outcome.reason.empty()) {
    line += " reason " + ntlmssp::QuoteForLog(outcome.reason);
  }
  line += " status " + std::to_string(run.status) + " errorCode " + std::to_string(run.error_code) +
          " detailCode " + std::to_string(run.detail_code) + " veskar " +
          std::to_string(run.veskar_result) + " end " +
          (run.end_code ? std::to_string(*run.end_code) : std::string("none")) + " fetches " +
          std::to_string(run.fetches);
  if (!outcome.accepted || options.debug || options.trace) {
    log::Line("mschap", line, options.trace ? &run.trace_lines : nullptr);
  }
  if (!outcome.accepted) {
    // Without veskar-authd the answer says so, naming its socket, rather than a logon failure.
    std::cout << (outcome.unavailable ? outcome.reason : outcome.failure_text) << "\n"
              << std::flush;
    return kExitRefused;
  }
  if (options.request_nt_key) {
    std::string key = UpperHex(outcome.nt_key);
    std::cout << "NT_KEY: " << key << "\n" << std::flush;
    SecureWipe(key.data(), key.size());
  } else {
    std::cout << "NT_STATUS_OK: Success (0x0)\n" << std::flush;
  }
  return kExitOk;
}

// ---------------------------------------------------------------------------------------------
// The line protocols.

int ServeProtocol(const Options& options) {
  ntlmssp::AcceptorContext context;
  if (options.challenge_mode == "ntlmv2") {
    context.mode = ntlmssp::ChallengeMode::kNtlmV2;
  } else if (options.challenge_mode == "ntlm2") {
    context.mode = ntlmssp::ChallengeMode::kNtlm2;
  } else if (options.challenge_mode == "ntlmv1") {
    context.mode = ntlmssp::ChallengeMode::kNtlmV1;
  } else {
    return Usage("--challenge-mode is ntlmv2, ntlm2 or ntlmv1");
  }
  context.level = options.level.value_or(5);
  if (context.level < 0 || context.level > 5) {
    return Usage("--level is 0 to 5");
  }
  std::optional<Logins> logins = MakeLogins(options);
  if (!logins) {
    return kExitUsage;
  }
  const std::optional<std::u16string> target =
      ntlmssp::ChallengeTarget(options.target, DomainOnly(logins->domain));
  if (!target) {
    return Usage("--target takes a name of 1 to 15 printable ASCII characters");
  }
  context.target = *target;
  context.trace = options.trace;
  if (context.level < 5) {
    log::Note(std::string(kProgram) + ": warning: level " + std::to_string(context.level) +
              " lets in " + ntlmssp::KindsLetInBelowLevel5(context.level) +
              " beside NTLMv2 and LMv2; level 5 (the default) verifies NTLMv2 and LMv2 only");
  }
  context.front_end = "ntlm-auth";
  context.service = logins->service.get();
  const AnswerStyle style =
      options.answers == "kv" ? AnswerStyle::kKeyValue : AnswerStyle::kClassic;
  // Successful logins are logged only when asked (--debug; --trace asks for more).
  const bool log_successes = options.debug || options.trace;
  if (options.helper_protocol == "squid-2.5-basic") {
    AcceptorPasswordCheck check(context, log_successes);
    BasicProtocol protocol(check, style);
    return ServeLines(stdin, stdout, protocol);
  }
  if (options.helper_protocol == "gss-spnego") {
    SpnegoSide side(context, kGssSpnegoName, log_successes);
    TokenProtocol protocol(side, style, Dialect::kGssSpnego);
    return ServeLines(stdin, stdout, protocol);
  }
  AcceptorSide side(context, kProtocolName, log_successes);
  TokenProtocol protocol(side, style);
  return ServeLines(stdin, stdout, protocol);
}

// WipeArguments overwrites the copies of the arguments and, in the process's own argument strings,
// the values of the response options, so that they do not stay readable (in /proc/PID/cmdline
// too) while the check runs.
void WipeArguments(int argc, char** argv, std::vector<std::string>* args) {
  for (std::string& arg : *args) {
    SecureWipe(arg.data(), arg.size());
  }
  args->clear();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    for (const std::string_view name : {"--nt-response=", "--lm-response=", "--password="}) {
      if (arg.substr(0, name.size()) == name) {
        SecureWipe(argv[i] + name.size(), arg.size() - name.size());
      }
    }
    for (const std::string_view name : {"--nt-response", "--lm-response", "--password"}) {
      if (arg == name && i + 1 < argc) {
        SecureWipe(argv[i + 1], std::string_view(argv[i + 1]).size());
      }
    }
  }
}

int Run(int argc, char** argv) {
  Options o;
  CLI::App app{"veskar-ntlm-auth: ntlm_auth-compatible logins through libveskar.so", kProgram};
  app.add_option("--helper-protocol", o.helper_protocol,
                 "serve a line protocol on stdin/stdout: squid-2.5-ntlmssp (NTLM), gss-spnego "
                 "(Negotiate: SPNEGO around NTLMSSP) or squid-2.5-basic (user password lines)");
  app.add_option("--username", o.username,
                 "user of a challenge-response check (DOMAIN\\user and user@domain too)");
  app.add_option("--domain", o.domain, "domain of a challenge-response check");
  app.add_option("--workstation", o.workstation, "workstation (accepted, not used)");
  app.add_option("--challenge", o.challenge, "the 8-byte challenge, 16 hexadecimal digits");
  app.add_option("--nt-response", o.nt_response, "the 24-byte NT response, 48 hexadecimal digits");
  app.add_option("--lm-response", o.lm_response,
                 "the 24-byte LM response (checked for form; only the NT response is verified)");
  app.add_flag("--request-nt-key", o.request_nt_key,
               "print NT_KEY: MD4 of the NT hash, after an NTLMv1 match of the NT hash");
  app.add_flag("--request-lm-key", o.request_lm_key, "accepted; no LM key is printed");
  app.add_flag("--allow-mschapv2", o.allow_mschapv2,
               "accepted: MS-CHAPv2 responses are NTLMv1 responses to the challenge hash");
  app.add_flag("--use-cached-creds", o.use_cached_creds, "accepted and ignored");
  app.add_flag("--diagnostics", o.diagnostics, "accepted and ignored");
  app.add_option("-d,--debuglevel", o.debuglevel, "accepted and ignored (see --trace)");
  app.add_option("-s,--configfile", o.configfile, "accepted and ignored (no smb.conf is read)");
  app.add_option("--option", o.smb_options, "accepted and ignored (smb.conf options)");
  app.add_option("--require-membership-of", o.require_membership_of,
                 "refused: group membership is not known to the directory");
  app.add_option("--password", o.password, "refused: plaintext checks are not offered");
  app.add_option("--socket", o.socket,
                 "veskar-authd's socket: the daemon runs every login (unless --directory); "
                 "default: $VESKAR_AUTHD_SOCKET, else /run/veskar/authd.sock");
  app.add_option("--directory", o.directory,
                 "run the logins in this process against this directory file (builtin: the "
                 "built-in example directory) instead of asking veskar-authd");
  app.add_option("--library", o.library, "libveskar.so to load (default: beside this program)");
  app.add_flag("--trace", o.trace, "write the method's trace lines on standard error");
  app.add_flag("--debug", o.debug,
               "log successful logins on standard error too (by default only refusals, malformed "
               "lines and warnings)");
  app.add_flag("-V,--version", o.version, "print the version");
  app.add_option("--level", o.level,
                 "LMCompatibilityLevel of the request records (default 4 for --nt-response, 5 "
                 "for the helper protocols: NTLMv2 and LMv2 only)");
  app.add_option("--answers", o.answers,
                 "helper protocol answers: classic (AF/NA, Basic OK/ERR) or kv (OK user=/ERR "
                 "message=; gss-spnego adds token=)")
      ->check(CLI::IsMember({"classic", "kv"}));
  app.add_option("--challenge-mode", o.challenge_mode,
                 "what the CHALLENGE offers: ntlmv2 (default), ntlm2 or ntlmv1")
      ->check(CLI::IsMember({"ntlmv2", "ntlm2", "ntlmv1"}));
  app.add_option("--target", o.target,
                 "TargetName of the CHALLENGE (default: the directory's domain)");
  // A server that expands an empty value writes "--domain=": that is the option not given (CLI11
  // would take the next argument as its value).
  std::vector<std::string> args;
  for (int i = argc - 1; i >= 1; --i) {
    const std::string_view arg = argv[i];
    if (!(arg.size() > 3 && arg.substr(0, 2) == "--" && arg.back() == '=')) {
      args.emplace_back(arg);
    }
  }
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    WipeArguments(argc, argv, &args);
    return Usage(e.what());
  }
  WipeArguments(argc, argv, &args);
  if (o.version) {
    std::cout << kProgram << " " << VESKAR_VERSION << "\n";
    return kExitOk;
  }
  if (!o.require_membership_of.empty()) {
    return Usage("--require-membership-of: group membership is not checked here; remove it");
  }
  if (!o.password.empty()) {
    return Usage("--password: plaintext checks are not offered");
  }
  if (!o.helper_protocol.empty()) {
    if (o.helper_protocol != "squid-2.5-ntlmssp" && o.helper_protocol != "gss-spnego" &&
        o.helper_protocol != "squid-2.5-basic") {
      return Usage("--helper-protocol " + o.helper_protocol +
                   " is not offered: squid-2.5-ntlmssp, gss-spnego or squid-2.5-basic");
    }
    return ServeProtocol(o);
  }
  if (!o.challenge.empty() || !o.nt_response.empty() || o.request_nt_key) {
    return CheckChallengeResponse(o);
  }
  return Usage(
      "give --helper-protocol (squid-2.5-ntlmssp, gss-spnego, squid-2.5-basic) or "
      "--challenge and --nt-response");
}

}  // namespace
}  // namespace host::helper

int main(int argc, char** argv) {
  // The method upper-cases NTLMv2 user names with towupper, in the process's locale. Clients use
  // the plain Unicode case mapping, which C.UTF-8 gives; the "C" locale a program starts in maps
  // only ASCII (every NTLMv2 login of a name such as Jürgen would fail), and a locale from the
  // environment may map otherwise (tr_TR.UTF-8 maps 'i' to U+0130). So the helper sets C.UTF-8,
  // as veskar-host does, whatever the environment says.
  (void)std::setlocale(LC_ALL, "C.UTF-8");
  (void)std::signal(SIGPIPE, SIG_IGN);  // a closed standard output is a write error, not a signal
  // The helper holds the directory's passwords: no core dump may carry them.
  if (std::string error; !host::DisableCoreDumps(&error)) {
    (void)std::fprintf(stderr, "veskar-ntlm-auth: %s\n", error.c_str());
    return 1;
  }
  try {
    return host::helper::Run(argc, argv);
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "veskar-ntlm-auth: internal failure: %s\n", e.what());
    return 1;
  } catch (...) {
    (void)std::fputs("veskar-ntlm-auth: internal failure\n", stderr);
    return 1;
  }
}
