#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <iostream>
#include <vector>

namespace host {
namespace {

// Option binds one CLI11 value option to its entry in CommandLine::values.
struct ValueOption {
  std::string name;
  CLI::Option* option = nullptr;
  std::string value;
  bool has_default = false;
};

class Parser {
 public:
  explicit Parser(CommandLine* out) : out_(out) {
    app_.description("Runs logins through libveskar.so over the framework stand-in.");
    app_.require_subcommand(1);
    app_.set_help_all_flag("--help-all", "every subcommand's options");
    app_.set_version_flag("--version", std::string("veskar-host ") + VESKAR_VERSION);
    // Options every command takes, given before or after the command.
    Value(&app_, "library", "PATH", "libveskar.so to load (default: the installed or built one)");
    Value(&app_, "directory", "FILE",
          "user directory (default: $VESKAR_DIRECTORY, else /etc/veskar/users.json, else the "
          "built-in one)");
    Flag(&app_, "trace", "print the method's trace lines");
    Flag(&app_, "show-secrets", "print session keys and the request's responses");

    CLI::App* demo = Command("demo", "one login of every response kind, both record forms");
    (void)demo;

    CLI::App* login = Command("login", "one login from a password, user, kind, form and level");
    Value(login, "user", "NAME", "user to look up in the directory", "User");
    Value(login, "domain", "NAME", "domain name the client sends (default: the directory's)");
    CLI::Option* password = Value(login, "password", "TEXT", "the client's password");
    CLI::Option* password_file =
        Value(login, "password-file", "FILE", "read the password from the first line of FILE");
    Flag(login, "password-prompt", "prompt for the password without echo (the default)");
    Value(login, "kind", "KIND", "lm|ntlmv1|ntlm2|ntlmv2|lmv2|prent-lm", "ntlmv2");
    Value(login, "form", "FORM", "record form: pre|ext", "ext");
    Level(login, "the record's LMCompatibilityLevel", 0);
    Value(login, "key", "HASH", "the hash keying the response: nt|lm");
    Flag(login, "expired", "the framework says the password expired");
    Integer(login, "grace", "N", "grace logins the framework reports");
    Integer(login, "fetch-result", "N", "code the framework's password call returns");
    Value(login, "save-request", "FILE", "write the request record to FILE");
    // The options as added, not looked up: CLI11's lookup is noexcept yet allocates, so a failed
    // allocation there would end the program.
    password->excludes(password_file);

    CLI::App* replay = Command("replay", "one request record from a file or standard input");
    Value(replay, "in", "FILE", "the record, raw or hexadecimal; - is standard input", "-");
    CLI::Option* hex = Flag(replay, "hex", "the input is hexadecimal text");
    CLI::Option* binary = Flag(replay, "binary", "the input is raw bytes");
    Value(replay, "user", "NAME", "whose directory entry answers (default: the record's userName)");
    Value(replay, "password", "TEXT", "answer the fetches with this password instead");
    Flag(replay, "expired", "the framework says the password expired");
    Integer(replay, "grace", "N", "grace logins the framework reports");
    Integer(replay, "fetch-result", "N", "code the framework's password call returns");
    Flag(replay, "raw", "also print the whole reply in hexadecimal");
    hex->excludes(binary);

    CLI::App* serve = Command("serve", "an HTTP server on which real NTLM clients log in");
    ServeSettings& s = out_->serve;
    serve->add_option("--bind", s.bind, "address to listen on")->capture_default_str();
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
        ->check(CLI::Range(0, 5));
    serve->add_option("--threads", s.threads, "io threads of the HTTP server")
        ->capture_default_str()
        ->check(CLI::Range(1, 256));
    serve
        ->add_option("--max-connections", s.max_connections,
                     "open connections held at once; beyond them 503")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000000));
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
                     "consecutive failed logins of one user or from one address after which "
                     "its attempts get 429 with a Retry-After that doubles per failure; 0: off")
        ->capture_default_str()
        ->check(CLI::Range(0, 1000000));
    serve->add_option("--guard-max-delay", s.guard_max_delay, "the longest Retry-After, in seconds")
        ->capture_default_str()
        ->check(CLI::Range(1, 86400));
    serve
        ->add_option("--target", s.target,
                     "TargetName and NetBIOS domain of the CHALLENGE, 1-15 ASCII characters "
                     "(default: the directory's domain)")
        ->check(CLI::Validator(
            [](std::string& v) -> std::string {
              if (v.empty() || v.size() > 15) {
                return "takes 1 to 15 characters";
              }
              for (const char c : v) {
                if (static_cast<unsigned char>(c) > 0x7e || static_cast<unsigned char>(c) < 0x21) {
                  return "takes printable ASCII characters";
                }
              }
              return "";
            },
            "NAME"));
  }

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
      if (app_.get_subcommands().empty()) {
        return Refuse(app_.remaining().empty() ? std::string("no command given") : ExtrasMessage());
      }
      return Refuse(e.what());
    } catch (const CLI::ParseError& e) {
      return Refuse(e.what());
    }
    out_->command = app_.get_subcommands().front()->get_name();
    for (ValueOption& v : values_) {
      if (v.option->count() > 0 || v.has_default) {
        out_->values[v.name] = v.value;
      }
    }
    for (const auto& [name, option] : flags_) {
      if (option->count() > 0) {
        out_->flags.insert(name);
      }
    }
    return std::nullopt;
  }

 private:
  CLI::App* Command(const char* name, const char* description) {
    CLI::App* sub = app_.add_subcommand(name, description);
    sub->fallthrough();  // the shared options may follow the command
    sub->footer(
        "Shared options (before or after the command):\n"
        "  --library PATH     libveskar.so to load (default: the installed or built one)\n"
        "  --directory FILE   user directory (default: $VESKAR_DIRECTORY, else\n"
        "                     /etc/veskar/users.json, else the built-in one)\n"
        "  --trace            print the method's trace lines\n"
        "  --show-secrets     print session keys and the request's responses");
    return sub;
  }

  CLI::Option* Value(CLI::App* app, const char* name, const char* type, const char* description,
                     const char* fallback = nullptr) {
    ValueOption& v = values_.emplace_back();
    v.name = name;
    v.has_default = fallback != nullptr;
    if (fallback) {
      v.value = fallback;
    }
    v.option = app->add_option(std::string("--") + name, v.value, description)->type_name(type);
    if (fallback) {
      v.option->default_str(fallback);
    }
    return v.option;
  }

  void Integer(CLI::App* app, const char* name, const char* type, const char* description) {
    Value(app, name, type, description);
    values_.back().option->check(CLI::Number | CLI::Validator(
                                                   [](std::string& v) -> std::string {
                                                     try {
                                                       const long long n =
                                                           std::stoll(v, nullptr, 0);
                                                       return n >= INT32_MIN && n <= INT32_MAX
                                                                  ? ""
                                                                  : "out of the 32-bit range";
                                                     } catch (const std::exception&) {
                                                       return "not an integer";
                                                     }
                                                   },
                                                   ""));
  }

  void Level(CLI::App* app, const char* description, int fallback) {
    Value(app, "level", "0-5", description, std::to_string(fallback).c_str());
    values_.back().option->check(CLI::Range(0, 5));
  }

  CLI::Option* Flag(CLI::App* app, const char* name, const char* description) {
    const std::string text = description;
    CLI::Option* option = app->add_flag(std::string("--") + name, text);
    flags_.emplace_back(name, option);
    return option;
  }

  std::string HelpOf(const CLI::App& app) {
    for (const CLI::App* sub : app.get_subcommands()) {
      return sub->help();
    }
    return app.help();
  }

  std::string ExtrasMessage() {
    std::vector<std::string> extras = app_.remaining();
    for (const CLI::App* sub : app_.get_subcommands()) {
      const std::vector<std::string> more = sub->remaining();
      extras.insert(extras.end(), more.begin(), more.end());
    }
    const std::string first = extras.empty() ? std::string("?") : extras.front();
    if (first.rfind('-', 0) == 0) {
      return "unknown option " + first.substr(0, first.find('='));
    }
    if (app_.get_subcommands().empty()) {
      return "unknown command '" + first + "'";
    }
    return "unexpected argument '" + first + "'";
  }

  static int Refuse(const std::string& message) {
    std::cerr << "veskar-host: " << message << "\n"
              << "run 'veskar-host --help' or 'veskar-host COMMAND --help' for the options\n";
    return kExitUsageError;
  }

  CommandLine* out_;
  CLI::App app_{"veskar-host", "veskar-host"};
  std::deque<ValueOption> values_;  // stable addresses: CLI11 writes into them
  std::vector<std::pair<std::string, CLI::Option*>> flags_;
};

}  // namespace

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
