/*
 * Turns argv into a filled CommandLine, or into an exit status when there is nothing left to run.
 * ParseCommandLine builds a Parser, whose constructor declares the commands and binds their
 * options directly to fields of the caller's CommandLine. Parse then runs CLI11, which writes
 * those fields, and stores the chosen command's name last. Help, version text and bad input leave
 * CLI11 as exceptions, which Parse turns into output and a status. An empty optional therefore
 * means the settings are complete. With a status returned, some fields may already have been
 * written, so the settings must not be used.
 */
#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <exception>
#include <iostream>
#include <vector>

#include "acceptor/daemon_login_service.h"
#include "base/command_line.h"

namespace host {
namespace {

// Meant for a single command line: the bound fields keep what a parse wrote, so their starting
// values, which serve as the defaults, are gone afterwards.
class Parser {
 public:
  // Options keep pointers or references into *out, and CLI11 writes through them during Parse, so
  // *out must outlive the parser and must not move in between.
  explicit Parser(CommandLine* out) : out_(out) {
    app_.description("Runs logins through libveskar.so over the framework stand-in.");
    app_.require_subcommand(1);
    // Set before the first Command call because CLI11 copies the help flags into a subcommand when
    // it is created; a subcommand made earlier would lack --help-all.
    app_.set_help_all_flag("--help-all", "every subcommand's options");
    app_.set_version_flag("--version", std::string("veskar-host ") + VESKAR_VERSION);
    // Options every command takes, given before or after the command.
    CommonSettings& common = out_->common;
    Optional(&app_, "library", "PATH", "libveskar.so to load (default: the installed or built one)",
             &common.library);
    Optional(&app_, "directory", "FILE",
             "user directory (default: $VESKAR_DIRECTORY, else /etc/veskar/users.json, else the "
             "built-in one)",
             &common.directory);
    Flag(&app_, "trace", "print the method's trace lines", &common.trace);
    Flag(&app_, "show-secrets", "print session keys and the request's responses",
         &common.show_secrets);

    // demo has no options of its own, just the shared ones, so the pointer is not needed further.
    CLI::App* demo = Command("demo", "one login of every response kind, both record forms");
    (void)demo;

    CLI::App* login = Command("login", "one login from a password, user, kind, form and level");
    LoginSettings& l = out_->login;
    Value(login, "user", "NAME", "user to look up in the directory", &l.user);
    Optional(login, "domain", "NAME", "domain name the client sends (default: the directory's)",
             &l.domain);
    CLI::Option* password =
        Optional(login, "password", "TEXT", "the client's password", &l.answer.password);
    CLI::Option* password_file =
        Optional(login, "password-file", "FILE", "read the password from the first line of FILE",
                 &l.password_file);
    Flag(login, "password-prompt", "prompt for the password without echo (the default)",
         &l.password_prompt);
    Value(login, "kind", "KIND", "lm|ntlmv1|ntlm2|ntlmv2|lmv2|prent-lm", &l.kind);
    Value(login, "form", "FORM", "record form: pre|ext", &l.form);
    // default_str sets just the text shown in the help. The level used when the option is absent
    // is whatever l.level starts with, so the two have to be changed together.
    login->add_option("--level", l.level, "the record's LMCompatibilityLevel")
        ->type_name("0-5")
        ->default_str("0")
        ->check(DecimalLevel());
    Optional(login, "key", "HASH", "the hash keying the response: nt|lm", &l.key);
    Answer(login, &l.answer);
    Optional(login, "save-request", "FILE", "write the request record to FILE", &l.save_request);
    // The options as added, not looked up: CLI11's lookup is noexcept yet allocates, so a failed
    // allocation there would end the program.
    password->excludes(password_file);

    CLI::App* replay = Command("replay", "one request record from a file or standard input");
    ReplaySettings& r = out_->replay;
    Value(replay, "in", "FILE", "the record, raw or hexadecimal; - is standard input", &r.in);
    CLI::Option* hex = Flag(replay, "hex", "the input is hexadecimal text", &r.hex);
    CLI::Option* binary = Flag(replay, "binary", "the input is raw bytes", &r.binary);
    Optional(replay, "user", "NAME",
             "whose directory entry answers (default: the record's userName)", &r.user);
    Optional(replay, "password", "TEXT", "answer the fetches with this password instead",
             &r.answer.password);
    Answer(replay, &r.answer);
    Flag(replay, "raw", "also print the whole reply in hexadecimal", &r.raw);
    // CLI11 makes an exclusion mutual, so declaring it on one side is enough: --hex --binary is
    // refused in either order. With neither given, both fields keep their starting values.
    hex->excludes(binary);

    CLI::App* serve = Command("serve", "an HTTP server on which real NTLM clients log in");
    ServeSettings& s = out_->serve;
    // capture_default_str copies the field's value at this moment into the help. For the options
    // below that use it, the defaults therefore live in ServeSettings, and a field has to hold its
    // default before its option is added.
    serve->add_option("--bind", s.bind, "IPv4 or IPv6 address to listen on (the port: --port)")
        ->capture_default_str()
        ->check(CLI::Validator([](std::string& v) { return BindAddressProblem(v); }, "ADDRESS"));
    serve->add_option("--port", s.port, "port; 0 picks a free one and prints it")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    serve->add_option("--challenge", s.challenge, "what the CHALLENGE offers")
        ->capture_default_str()
        ->check(CLI::IsMember({"ntlmv2", "ntlm2", "ntlmv1"}));
    serve
        ->add_option("--level", s.level,
                     "LMCompatibilityLevel of every record; below 5 also LM, NTLMv1 and NTLM2 "
                     "session responses verify")
        ->capture_default_str()
        ->check(DecimalLevel());
    serve->add_option("--threads", s.threads, "io threads of the HTTP server")
        ->capture_default_str()
        ->check(CLI::Range(1, 256));
    serve
        ->add_option("--max-connections", s.max_connections,
                     "open connections held at once; beyond them 503")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000000));
    // The range starts at 0, unlike --max-connections above, because 0 is a meaningful value here:
    // no limit.
    serve
        ->add_option("--max-connections-per-address", s.max_connections_per_address,
                     "open connections from one client address; beyond them 503; 0: no limit")
        ->capture_default_str()
        ->check(CLI::Range(0, 1000000));
    serve
        ->add_option("--idle-timeout", s.idle_timeout,
                     "seconds a connection may wait before a request's first byte")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));
    serve
        ->add_option("--request-timeout", s.request_timeout,
                     "seconds from a request's first byte until its answer is written")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));
    serve->add_option("--handshake-timeout", s.handshake_timeout, "seconds a CHALLENGE stays valid")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));
    serve
        ->add_option("--guard-threshold", s.guard_threshold,
                     "failed logins of one user at one address after which its attempts get "
                     "429 with a Retry-After that doubles per failure (twice as many for a user "
                     "from any address, four times for an address); 0: off; with --directory "
                     "(veskar-authd guards its own logins)")
        ->capture_default_str()
        ->check(CLI::Range(0, 1000000));
    serve->add_option("--guard-max-delay", s.guard_max_delay, "the longest Retry-After, in seconds")
        ->capture_default_str()
        ->check(CLI::Range(1, 86400));
    // Assigned while the options are being declared, so that a --socket on the command line
    // overwrites it during the parse. The default is not captured for the help; the description
    // spells it out instead.
    s.socket = acceptor::DefaultSocketPath();
    serve->add_option("--socket", s.socket,
                      "veskar-authd's socket: without --directory the daemon runs every login "
                      "(and guards against guessing); default: $VESKAR_AUTHD_SOCKET, else "
                      "/run/veskar/authd.sock");
    serve
        ->add_option("--target", s.target,
                     "TargetName and NetBIOS domain of the CHALLENGE, 1-15 ASCII characters "
                     "(default: the directory's domain)")
        ->check(CLI::Validator(
            [](std::string& v) -> std::string {
              // size() counts bytes, not characters. The two agree for names that pass, as the
              // loop below refuses non-ASCII bytes; a name of eight two-byte UTF-8 letters has
              // size 16 and fails here with the length message.
              if (v.empty() || v.size() > 15) {
                return "takes 1 to 15 characters";
              }
              for (const char c : v) {
                // Accepts 0x21 to 0x7e, so a space (0x20) and DEL (0x7f) are refused as well. The
                // cast gives bytes above 0x7f their unsigned value where char is signed: 0xC3
                // compares as 195, not as -61.
                if (static_cast<unsigned char>(c) > 0x7e || static_cast<unsigned char>(c) < 0x21) {
                  return "takes printable ASCII characters";
                }
              }
              return "";
            },
            "NAME"));
    serve->add_option("--tls-cert", s.tls_cert, "serve HTTPS with this PEM certificate chain")
        ->type_name("FILE");
    serve->add_option("--tls-key", s.tls_key, "the PEM private key of --tls-cert")
        ->type_name("FILE");
    // No default is captured, because it depends on another setting: whether the server speaks
    // HTTPS. --target-name-check below likewise depends on --service-name.
    serve
        ->add_option("--channel-binding", s.channel_binding,
                     "check the client's TLS channel binding: off, accept (a wrong one is "
                     "refused; the default over HTTPS) or require (a missing one too)")
        ->check(CLI::IsMember({"off", "accept", "require"}));
    // take_all keeps the values of repeated options instead of refusing the repetition, so
    // --service-name A --service-name B leaves both names in the field.
    serve
        ->add_option("--service-name", s.service_names,
                     "a service name (SPN) this server is reached by, such as "
                     "HTTP/host.example.org; repeatable")
        ->type_name("SPN")
        ->expected(1)
        ->take_all();
    serve
        ->add_option("--target-name-check", s.target_name_check,
                     "check the target name the client sends against --service-name: off, "
                     "accept (a wrong one is refused; the default with --service-name) or "
                     "require (a missing one too)")
        ->check(CLI::IsMember({"off", "accept", "require"}));

    // Command has set up fallthrough and the footer by the time AddUsersCommands adds the actions,
    // and CLI11 hands both down to subcommands created later, so shared options also work after an
    // action such as users add.
    AddUsersCommands(Command("users",
                             "manage the user directory file: add, passwd, set, remove, "
                             "list, show"),
                     &out_->users);
  }

  // Returns a status when the run ends here: 0 after help or version text, kExitUsageError after a
  // refusal. The handler order matters, since the specific exceptions derive from CLI::ParseError;
  // with that handler first, --help would be reported as a usage error.
  std::optional<int> Parse(int argc, char** argv) {
    try {
      app_.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      std::cout << HelpOf(app_);
      return 0;
    } catch (const CLI::CallForVersion& e) {
      std::cout << e.what() << "\n";
      return 0;
    } catch (const CLI::CallForAllHelp&) {
      std::cout << app_.help("", CLI::AppFormatMode::All);
      return 0;
    } catch (const CLI::ExtrasError&) {
      return Refuse(ExtrasMessage());
    } catch (const CLI::RequiredError& e) {
      // CLI11 checks for a missing command before it checks for leftover arguments, so a mistyped
      // command such as "lgoin" arrives here and not as ExtrasError. Leftovers tell that case from
      // an empty command line. Once a command was recognized, something inside it is missing and
      // CLI11's own message fits.
      if (app_.get_subcommands().empty()) {
        return Refuse(app_.remaining().empty() ? std::string("no command given") : ExtrasMessage());
      }
      return Refuse(e.what());
    } catch (const CLI::ParseError& e) {
      return Refuse(e.what());
    }
    // front() is valid because require_subcommand(1) made the parse throw unless a command was
    // given. It is the outermost command: "users add" stores "users".
    out_->command = app_.get_subcommands().front()->get_name();
    return std::nullopt;
  }

 private:
  // Creates a subcommand with the behavior the commands share. CLI11 does not list the parent's
  // options in a subcommand's help, so the footer repeats them by hand and must be kept in step
  // with the options the constructor adds to app_.
  CLI::App* Command(const char* name, const char* description) {
    CLI::App* sub = app_.add_subcommand(name, description);
    sub->fallthrough();  // the shared options may follow the command
    sub->footer(
        "Shared options (before or after the command):\n"
        "  --library PATH     libveskar.so to load (default: the installed or built one)\n"
        "  --directory FILE   user directory; builtin: the example one (default:\n"
        "                     $VESKAR_DIRECTORY, else /etc/veskar/users.json; demo:\n"
        "                     builtin; serve: none, veskar-authd runs the logins)\n"
        "  --trace            print the method's trace lines\n"
        "  --show-secrets     print session keys and the request's responses");
    return sub;
  }

  // DecimalLevel takes an LMCompatibilityLevel in decimal only, as documented: "0x5" and "010"
  // are both refused, not read as hexadecimal and octal.
  static CLI::Validator DecimalLevel() {
    return {[](std::string& v) -> std::string {
              return ParseDecimal(v, 0, 5) ? ""
                                           : "takes a decimal number from 0 to 5, not '" + v + "'";
            },
            ""};
  }

  // Value binds an option with a default: the field's value as it starts.
  static CLI::Option* Value(CLI::App* app, const char* name, const char* type,
                            const char* description, std::string* field) {
    // The option writes to *field when given; otherwise the starting value stands, and default_str
    // shows that same value in the help.
    return app->add_option(std::string("--") + name, *field, description)
        ->type_name(type)
        ->default_str(*field);
  }

  // Optional binds an option without a default: the field stays empty unless it is given.
  static CLI::Option* Optional(CLI::App* app, const char* name, const char* type,
                               const char* description, std::optional<std::string>* field) {
    return app
        ->add_option_function<std::string>(
            std::string("--") + name, [field](const std::string& value) { *field = value; },
            description)
        ->type_name(type);
  }

  // Integer binds a 32-bit integer option without a default (decimal, 0x hexadecimal or 0
  // octal); anything else, or a value beyond 32 bits, is refused.
  static void Integer(CLI::App* app, const char* name, const char* type, const char* description,
                      std::optional<int32_t>* field) {
    // CLI11 runs the check before the callback, so the callback's stoll and narrowing cast see
    // text already proven to be a number within int32_t.
    app->add_option_function<std::string>(
           std::string("--") + name,
           [field](const std::string& value) {
             *field = static_cast<int32_t>(std::stoll(value, nullptr, 0));
           },
           description)
        ->type_name(type)
        ->check(CLI::Validator(
            [](std::string& v) -> std::string {
              try {
                size_t used = 0;
                const long long n = std::stoll(v, &used, 0);
                // Comparing used with the size refuses trailing text: "12ab" stops at 2 of 4. The
                // bounds are signed, so 0x80000000 (2147483648) is refused although it has 32
                // bits, and that bit pattern has to be given as -2147483648. Base 0 reads "0x10"
                // as 16 and "010" as 8.
                return used == v.size() && n >= INT32_MIN && n <= INT32_MAX ? ""
                                                                            : "needs an integer";
              } catch (const std::exception&) {
                return "needs an integer";
              }
            },
            "NUMBER"));
  }

  // Answer binds the options of the framework's password answer that login and replay share.
  static void Answer(CLI::App* app, AnswerSettings* answer) {
    Flag(app, "expired", "the framework says the password expired", &answer->expired);
    Integer(app, "grace", "N", "grace logins the framework reports", &answer->grace);
    Integer(app, "fetch-result", "N", "code the framework's password call returns",
            &answer->fetch_result);
  }

  static CLI::Option* Flag(CLI::App* app, const char* name, const char* description, bool* field) {
    return app->add_flag(std::string("--") + name, *field, description);
  }

  // HelpOf is the help of the innermost command given (users add: the add action's).
  static std::string HelpOf(const CLI::App& app) {
    const CLI::App* innermost = &app;
    std::string parents;  // "veskar-host users" before "add"
    // get_subcommands() without a filter returns the subcommands that were parsed, not those
    // declared. For "users add --help", parents grows from "veskar-host" to "veskar-host users"
    // while innermost moves to add, so the usage line shows the full command path.
    while (!innermost->get_subcommands().empty()) {
      parents += (parents.empty() ? "" : " ") + innermost->get_name();
      innermost = innermost->get_subcommands().front();
    }
    return innermost->help(parents);
  }

  // Names the first leftover argument. Leftovers may sit in the main app or in the command, as
  // fallthrough passes what a command does not know up to its parent, so both are collected, the
  // main app's first.
  std::string ExtrasMessage() {
    std::vector<std::string> extras = app_.remaining();
    for (const CLI::App* sub : app_.get_subcommands()) {
      const std::vector<std::string> more = sub->remaining();
      extras.insert(extras.end(), more.begin(), more.end());
    }
    // The "?" keeps front() from being called on an empty vector, which would be undefined
    // behavior.
    const std::string first = extras.empty() ? std::string("?") : extras.front();
    if (first.rfind('-', 0) == 0) {
      // Cuts the text at the first '=', so "--prot=80" is reported as "--prot" and the value is
      // not echoed. Without a '=', find gives npos and substr keeps the whole argument.
      return "unknown option " + first.substr(0, first.find('='));
    }
    if (app_.get_subcommands().empty()) {
      return "unknown command '" + first + "'";
    }
    return "unexpected argument '" + first + "'";
  }

  // Writes to standard error, while help and version text go to standard output, and returns the
  // status so that callers can refuse and return in one statement.
  static int Refuse(const std::string& message) {
    std::cerr << "veskar-host: " << message << "\n"
              << "run 'veskar-host --help' or 'veskar-host COMMAND --help' for the options\n";
    return kExitUsageError;
  }

  // Not owned; it belongs to the caller of ParseCommandLine.
  CommandLine* out_;
  // The first argument is the description, which the constructor replaces; the second is the name
  // with which HelpOf starts the command path.
  CLI::App app_{"veskar-host", "veskar-host"};
};

}  // namespace

// Being noexcept, this must stop what Parse does not handle: std::bad_alloc, or the CLI11
// construction error thrown when an option name is added twice. The Parser is built inside the try
// block so that errors from its constructor are caught too.
std::optional<int> ParseCommandLine(int argc, char** argv, CommandLine* out) noexcept {
  try {
    Parser parser(out);
    return parser.Parse(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "veskar-host: " << e.what() << "\n";
    return kExitUsageError;
  }
}

}  // namespace host
