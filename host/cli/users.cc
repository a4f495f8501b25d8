/*
 * Adds the user-management subcommands to a CLI11 parser and carries out the chosen one on a JSON
 * user directory file. Parsing only fills a UsersSettings; RunUsers then reads that struct,
 * settles which file is meant, and branches. Listing and showing load the file and print it, while
 * a change checks its names, reads any password, and passes an edit callback to EditDirectoryFile.
 * The daemon is told only after that call has succeeded. Password entry shares two file-level
 * variables, the saved terminal state and the quiet flag, with a signal handler, so their order of
 * setting matters.
 */
#include "cli/users.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string_view>
#include <vector>

#include "base/directory.h"
#include "base/directory_writer.h"
#include "base/secret.h"
#include "base/text.h"
#include "wipe.h"

extern char** environ;

namespace host {
namespace {

// Exit codes: kRefused is for a file that could not be loaded or an edit that failed, kUsage for
// input turned down before the file is touched, including a bad password.
constexpr int kDone = 0;
constexpr int kRefused = 1;
constexpr int kUsage = 2;
// Counted in bytes, not characters: 1024 bytes are accepted and a 1025th before the newline makes
// ReadLine fail.
constexpr size_t kMaxPassword = 1024;
constexpr char kDaemon[] = "veskar-authd";

// ---------------------------------------------------------------------------------------------
// The command line

CLI::App* Action(CLI::App* users, UsersSettings* s, const char* name, const char* description,
                 bool takes_user) {
  // Builds one action's subcommand. Both `s` and `name` are kept as plain pointers by the callback
  // below, so the settings must outlive the parse and the name must be a string literal or live as
  // long.
  CLI::App* sub = users->add_subcommand(name, description);
  sub->fallthrough();  // the shared options may follow
  sub->footer(
      "The directory file: --directory FILE, else $VESKAR_DIRECTORY, else "
      "/etc/veskar/users.json.");
  if (takes_user) {
    sub->add_option("USER", s->user, "the user's name (ASCII case is ignored)")
        ->required()
        ->type_name("");
  }
  // Records which action was chosen; RunUsers branches on this string, so the names given here and
  // the comparisons there must stay the same. When no action is given the string stays empty,
  // which RunUsers reports as a usage error.
  sub->final_callback([s, name] { s->action = name; });
  return sub;
}

}  // namespace

// Every option writes through `s` while CLI11 parses, so `s` must still exist then. The small
// lambdas below are only needed during this call: what CLI11 keeps are the inner callbacks, which
// hold copies of the pointers.
void AddUsersCommands(CLI::App* users, UsersSettings* s) {
  users->footer(
      "The directory file is --directory FILE, else $VESKAR_DIRECTORY, else "
      "/etc/veskar/users.json.\n"
      "Passwords are read from the terminal without echo, or from the first line of standard\n"
      "input with --password-stdin; never from the command line. A change rewrites the file in\n"
      "one step under the lock FILE.lock, keeping its owner, group and mode (a new file: root's,\n"
      "0600), then tells veskar-authd to read it again.");

  // The options several actions take, each action its own, bound to the same settings; an
  // optional value is set only when its option is given.
  const auto text = [](CLI::App* app, const char* name, const char* type, const char* description,
                       std::optional<std::string>* target) {
    app->add_option_function<std::string>(
           name, [target](const std::string& value) { *target = value; }, description)
        ->type_name(type);
  };
  // The target is an optional, so `--grace-logins 0` (set it to none) differs from leaving the
  // option out (keep the user's present count). The range check turns down values such as 256 or
  // -1 while parsing.
  const auto grace = [s](CLI::App* app) {
    app->add_option_function<int32_t>(
           "--grace-logins", [s](const int32_t& value) { s->grace_logins = value; },
           "logins still let in after the password expired; 255: unlimited")
        ->type_name("N")
        ->check(CLI::Range(0, 255));
  };
  const auto password = [s](CLI::App* app) {
    app->add_flag("--password-stdin", s->password_stdin,
                  "read the password from the first line of standard input, not the terminal");
  };
  const auto reload = [text, s](CLI::App* app) {
    text(app, "--pid-file", "FILE",
         "send SIGHUP to the veskar-authd whose pid FILE holds (default: systemctl "
         "try-restart veskar-authd when that unit is active)",
         &s->pid_file);
    app->add_flag("--no-reload", s->no_reload, "tell no daemon to read the file again");
  };

  CLI::App* add = Action(users, s, "add", "add a user, with a new password", true);
  text(add, "--domain", "NAME",
       "the user's domain (default: the directory's, the first user's that has one)", &s->domain);
  password(add);
  add->add_flag("--expired", s->expired, "the password has expired: the user must change it");
  grace(add);
  text(add, "--comment", "TEXT", "a note kept with the user", &s->comment);
  reload(add);

  CLI::App* passwd =
      Action(users, s, "passwd", "give a user a new password (no longer expired)", true);
  password(passwd);
  passwd->add_flag("--expired", s->expired, "the new password has expired already");
  grace(passwd);
  reload(passwd);

  CLI::App* set =
      Action(users, s, "set", "change a user's expiry, grace logins, domain or comment", true);
  CLI::Option* expired =
      set->add_flag("--expired", s->expired, "the password has expired: the user must change it");
  CLI::Option* not_expired =
      set->add_flag("--not-expired", s->not_expired, "the password has not expired");
  // Giving both flags is a parse error. RunUsers relies on this: when either is given it copies
  // s->expired alone, so --not-expired results in false.
  expired->excludes(not_expired);
  grace(set);
  // An empty value still sets the optional, so `--domain ""` clears the domain, whereas omitting
  // the option leaves it as it is.
  text(set, "--domain", "NAME", "the user's domain; \"\" for any domain", &s->domain);
  text(set, "--comment", "TEXT", "a note kept with the user; \"\" removes it", &s->comment);
  reload(set);

  CLI::App* remove = Action(users, s, "remove", "remove a user", true);
  reload(remove);

  (void)Action(users, s, "list", "list the users (never their passwords)", false);
  (void)Action(users, s, "show", "show one user's entry (never the password)", true);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Names and passwords

// CheckName refuses what no directory should hold as a name: not UTF-8, or control characters.
bool CheckName(std::string_view what, std::string_view name, bool may_be_empty,
               std::string* error) {
  // Only the user name is checked with may_be_empty false; an empty domain means any domain and an
  // empty comment means none.
  if (name.empty() && !may_be_empty) {
    *error = std::string(what) + ": an empty name is refused";
    return false;
  }
  if (!Utf8ToUtf16(name)) {
    *error = std::string(what) + " '" + std::string(name) + "' is not UTF-8 text";
    return false;
  }
  for (const char c : name) {
    // The cast matters where char is signed: the first byte of "é" is 0xC3, which would be -61 and
    // fall below 0x20, so non-ASCII names would be refused. Tab (0x09), newline (0x0A) and DEL
    // (0x7f) are refused, which also keeps one user to one line in the listing.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      *error = std::string(what) + ": a control character in a name is refused";
      return false;
    }
  }
  return true;
}

// The terminal's settings while echo is off, put back by a signal that ends the program there.
termios saved_terminal{};
// Read by the signal handler, hence volatile sig_atomic_t. It is nonzero from just before echo
// goes off until just after it is back, and saved_terminal must be filled before it is set.
volatile sig_atomic_t terminal_quiet = 0;

// Puts the terminal back if a prompt had changed it, then resets the signal to its default action
// and raises it again, so the parent sees the program ended by that signal. The signal is blocked
// while its handler runs, so the raised one takes effect when the handler returns.
extern "C" void RestoreTerminalAndDie(int signal_number) {
  if (terminal_quiet) {
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  }
  (void)::signal(signal_number, SIG_DFL);
  (void)raise(signal_number);
}

// ReadLine reads standard input up to a newline (not kept, nor a CR before it) a byte at a time,
// so that no library buffer keeps a copy of the password.
bool ReadLine(Secret* out, std::string* error) {
  out->clear();
  // Tells end of input with nothing read, an error here, from an empty line, which returns true
  // with an empty password that ReadNewPassword then refuses.
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    // A signal whose handler returns can interrupt the read; no byte was consumed, so it is simply
    // tried again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      *error = std::string("cannot read the password: ") + std::strerror(errno);
      return false;
    }
    // End of input also ends the line: "secret" piped in without a final newline is accepted,
    // since `any` is already true.
    if (n == 0) {
      break;
    }
    any = true;
    if (c == '\n') {
      break;
    }
    // Checked before the byte is stored, so `out` never grows past kMaxPassword. The newline is
    // tested earlier and does not count toward the limit.
    if (out->size() >= kMaxPassword) {
      *error = "the password is longer than " + std::to_string(kMaxPassword) + " bytes";
      return false;
    }
    out->push_back(c);
  }
  if (!any) {
    *error = "no password given (end of input)";
    return false;
  }
  // Lets input with CRLF line ends give the same password as LF input: "abc\r\n" is read as
  // "abc\r" and trimmed to "abc". Only one CR is dropped, and the copy goes through a second
  // Secret so that `*out` is not assigned from a view of its own bytes.
  if (!out->empty() && out->view().back() == '\r') {
    Secret trimmed(out->view().substr(0, out->size() - 1));
    *out = trimmed.view();
  }
  return true;
}

// Prompt reads a password from the terminal with echo off.
bool Prompt(const char* prompt, Secret* out, std::string* error) {
  // The prompt goes to stderr, which keeps stdout for results, and is flushed so that it shows
  // before the read blocks.
  std::cerr << prompt << std::flush;
  // Starts from the saved settings, so only the echo bits change. ECHONL still echoes the newline,
  // so the next prompt starts on its own line although the typed text is hidden.
  termios quiet = saved_terminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  // Set before the terminal changes: a signal arriving between the two steps then restores
  // settings that are still in force, which does no harm, whereas the other order could leave echo
  // off. TCSAFLUSH also throws away input typed before the prompt.
  terminal_quiet = 1;
  (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  const bool ok = ReadLine(out, error);
  (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  // Cleared only after the settings are back, for the same reason, and on failure as well as
  // success because `ok` is returned last.
  terminal_quiet = 0;
  return ok;
}

// Gets the password for add and passwd, by one line of standard input or by two matching prompts,
// then applies the same content checks to both. On false `error` holds the reason and `password`
// may hold part of the input.
bool ReadNewPassword(const UsersSettings& s, Secret* password, std::string* error) {
  if (s.password_stdin) {
    if (!ReadLine(password, error)) {
      return false;
    }
  } else {
    // tcgetattr fills saved_terminal here, before the handlers are installed and before Prompt
    // copies it. Piped input without --password-stdin is refused rather than read as if it had
    // been typed.
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
      *error = "standard input is not a terminal: give the password on it with --password-stdin";
      return false;
    }
    // Value-initialised, so no signals are added to the mask and no flags are set. The three
    // previous actions are saved and put back below before any return, so the handler is in place
    // only while prompting.
    struct sigaction restore {};
    restore.sa_handler = RestoreTerminalAndDie;
    struct sigaction old_int {};
    struct sigaction old_term {};
    struct sigaction old_hup {};
    (void)sigaction(SIGINT, &restore, &old_int);
    (void)sigaction(SIGTERM, &restore, &old_term);
    (void)sigaction(SIGHUP, &restore, &old_hup);
    Secret again;
    const std::string prompt = "new password for " + s.user + ": ";
    // The second prompt is skipped when the first one fails, which keeps the first error message.
    const bool ok = Prompt(prompt.c_str(), password, error) && Prompt("again: ", &again, error);
    (void)sigaction(SIGINT, &old_int, nullptr);
    (void)sigaction(SIGTERM, &old_term, nullptr);
    (void)sigaction(SIGHUP, &old_hup, nullptr);
    if (!ok) {
      return false;
    }
    if (!(again == password->view())) {
      *error = "the two passwords differ";
      return false;
    }
  }
  if (password->empty()) {
    *error = "an empty password is refused";
    return false;
  }
  // The check decodes the password: its decoded copy is wiped too.
  bool utf8 = false;
  // Only whether decoding works is of interest, so the result is reduced to a bool. The wipe
  // length is in bytes: 8 UTF-16 units are 16 bytes.
  if (std::optional<std::u16string> units = Utf8ToUtf16(password->view())) {
    utf8 = true;
    std::u16string& decoded = *units;
    SecureWipe(decoded.data(), decoded.size() * sizeof(char16_t));
  }
  if (!utf8) {
    *error = "the password is not UTF-8 text";
    return false;
  }
  // Needs its own test because NUL is valid UTF-8 and passes the decoding above.
  if (password->view().find('\0') != std::string_view::npos) {
    *error = "a NUL character in a password is refused";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Telling the daemon

// Spawn runs `argv` and returns its exit status, or -1 when it cannot run.
int Spawn(const std::vector<const char*>& argv) {
  // Runs the program without a shell, with this process's environment and standard streams.
  // argv[0] must be a full path, since posix_spawn does not search PATH. A child ended by a signal
  // also gives -1, so callers need only compare with 0.
  pid_t pid = 0;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const char* a : argv) {
    args.push_back(const_cast<char*>(a));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
  // The argument array must end with a null pointer; the reserve above counts it.
  args.push_back(nullptr);
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  // Waits for this child alone and retries when a signal interrupts the wait, so the child is
  // still collected.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns a full path for Spawn, or null when there is no systemd to ask. The directory
// /run/systemd/system exists only when systemd is the running init, so an installed but idle
// systemctl, as in many containers, is not used.
const char* Systemctl() {
  if (access("/run/systemd/system", F_OK) != 0) {
    return nullptr;  // not booted with systemd
  }
  for (const char* path : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (access(path, X_OK) == 0) {
      return path;
    }
  }
  return nullptr;
}

// TellDaemon asks veskar-authd to read the file again, and says on stdout or stderr what it did.
void TellDaemon(const UsersSettings& s, const std::string& file) {
  // By this point the file has been changed, so nothing here affects the exit code: failures are
  // printed as warnings and RunUsers still returns kDone. --no-reload wins over --pid-file, which
  // wins over systemctl.
  if (s.no_reload) {
    std::cout << "no daemon told to reload (--no-reload)\n";
    return;
  }
  if (s.pid_file) {
    std::ifstream in(*s.pid_file);
    long long pid = 0;
    // kill treats 0 as the caller's process group and negative numbers as groups or every process,
    // and 1 is init, so these are refused. The upper bound keeps the later cast to pid_t from
    // changing the value.
    if (!(in >> pid) || pid <= 1 || pid > INT32_MAX) {
      std::cerr << "warning: " << *s.pid_file << ": no process id in it; nothing was told to "
                << "reload\n";
      return;
    }
    // A pid file outlives its process: signal only a veskar-authd.
    std::ifstream comm_file("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(comm_file, comm);
    // The kernel cuts comm to 15 characters; "veskar-authd" has 12 and so compares whole. If the
    // process is gone the file cannot be opened, `comm` stays empty and the message says "not
    // running".
    if (comm != kDaemon) {
      std::cerr << "warning: " << *s.pid_file << ": process " << pid << " is "
                << (comm.empty() ? std::string("not running") : "'" + comm + "'") << ", not "
                << kDaemon << "; nothing was told to reload\n";
      return;
    }
    if (kill(static_cast<pid_t>(pid), SIGHUP) != 0) {
      std::cerr << "warning: cannot send SIGHUP to " << kDaemon << " (pid " << pid
                << "): " << std::strerror(errno) << "; nothing was told to reload\n";
      return;
    }
    std::cout << "sent SIGHUP to " << kDaemon << " (pid " << pid << "): it reads the file again\n";
    return;
  }
  // The unit hands the daemon a copy of the file made when it starts: a reload would re-read
  // the old copy, so the daemon is restarted (its socket stays open: front ends wait).
  if (const char* systemctl = Systemctl();
      systemctl && Spawn({systemctl, "is-active", "--quiet", "veskar-authd.service"}) == 0) {
    // Reached only when is-active exited with 0. A null Systemctl or an inactive unit goes on to
    // the final message instead.
    if (Spawn({systemctl, "try-restart", "veskar-authd.service"}) == 0) {
      std::cout << "restarted " << kDaemon << " to read the file again (systemctl try-restart)\n";
    } else {
      std::cerr << "warning: systemctl try-restart veskar-authd.service failed; the daemon "
                << "still has the old users\n";
    }
    return;
  }
  std::cout << "no " << kDaemon << " unit is active and no --pid-file was given: nothing was "
            << "told to reload (programs that read " << file
            << " themselves see the change when they start again)\n";
}

// ---------------------------------------------------------------------------------------------
// The actions

std::string DirectoryFile(const std::optional<std::string>& option) {
  // The option is taken as given, even when empty, while an empty environment variable counts as
  // unset. The file need not exist yet, since add may create it.
  if (option) {
    return *option;
  }
  const char* from_environment = std::getenv(kDirectoryEnvironment);
  if (from_environment && *from_environment) {
    return from_environment;
  }
  return kSystemDirectoryPath;
}

// The const_cast is sound because `d` is itself not const. The pointer goes into d->accounts, so
// adding or erasing an account invalidates it.
Account* FindMutable(Directory* d, std::string_view user) {
  return const_cast<Account*>(d->Find(user));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}

// Prints either one labelled block or one table row. The password itself is not printed: the block
// says only "set" or "none", and the row leaves it out.
void PrintAccount(const Account& a, bool one) {
  if (one) {
    std::cout << "user          " << a.user << "\n"
              << "domain        " << (a.domain.empty() ? std::string("(any)") : a.domain) << "\n"
              << "password      " << (a.password.empty() ? "none" : "set") << "\n"
              << "expired       " << (a.expired ? "yes" : "no") << "\n"
              << "grace logins  "
              << (a.grace_logins == 255 ? std::string("unlimited") : std::to_string(a.grace_logins))
              << "\n";
    if (a.result != 0) {
      std::cout << "result        " << a.result << " (every password fetch fails with it)\n";
    }
    if (!a.comment.empty()) {
      std::cout << "comment       " << a.comment << "\n";
    }
    return;
  }
  // The column widths must match the heading printed by Read. An account with a nonzero result
  // shows that in the last column in place of its comment. The temporary strings live until printf
  // returns, so their c_str pointers stay valid.
  std::printf("%-20s %-15s %-7s %-9s %s\n", a.user.c_str(),
              a.domain.empty() ? "(any)" : a.domain.c_str(), a.expired ? "yes" : "no",
              a.grace_logins == 255 ? "unlimited" : std::to_string(a.grace_logins).c_str(),
              a.result != 0 ? ("result " + std::to_string(a.result)).c_str() : a.comment.c_str());
}

int Read(const UsersSettings& s, const std::string& file) {
  std::string error;
  const std::optional<Directory> d = LoadDirectory(file, &error);
  if (!d) {
    std::cerr << "veskar-host: " << error << "\n";
    return kRefused;
  }
  if (s.action == "list") {
    std::printf("%-20s %-15s %-7s %-9s %s\n", "user", "domain", "expired", "grace", "comment");
    for (const Account& a : d->accounts) {
      PrintAccount(a, false);
    }
    return kDone;
  }
  // The lookup ignores ASCII case, and the entry is then printed with the spelling stored in the
  // file.
  const Account* a = d->Find(s.user);
  if (!a) {
    std::cerr << "veskar-host: no user '" << s.user << "' in " << file << "\n";
    return kRefused;
  }
  PrintAccount(*a, true);
  return kDone;
}

}  // namespace

int RunUsers(const UsersSettings& s, const std::optional<std::string>& directory_option) {
  if (s.action.empty()) {
    std::cerr << "veskar-host: users needs an action: add, passwd, set, remove, list or show\n"
              << "run 'veskar-host users --help' for the options\n";
    return kUsage;
  }
  const std::string file = DirectoryFile(directory_option);
  // The built-in directory has a name but no file behind it, so it is turned away here for every
  // action, list and show included.
  if (file == kBuiltInDirectoryName) {
    std::cerr << "veskar-host: the built-in example directory is compiled in and cannot be "
              << "changed: name a file with --directory FILE\n";
    return kUsage;
  }
  // Reading ends here, so the code below handles only the four changing actions.
  if (s.action == "list" || s.action == "show") {
    return Read(s, file);
  }
  std::string error;
  if (s.action == "add" || s.action == "set") {
    if ((s.domain && !CheckName("--domain", *s.domain, true, &error)) ||
        (s.comment && !CheckName("--comment", *s.comment, true, &error))) {
      std::cerr << "veskar-host: " << error << "\n";
      return kUsage;
    }
  }
  // Only add checks the name's form, because only add stores it. The other actions just look it
  // up, and an unsuitable name is simply not found.
  if (s.action == "add" && !CheckName("the user name", s.user, false, &error)) {
    std::cerr << "veskar-host: " << error << "\n";
    return kUsage;
  }
  Secret password;
  // The password is read before EditDirectoryFile is called, so the edit does not wait for someone
  // to type. It also means passwd asks for the password before it is known whether the user
  // exists.
  if ((s.action == "add" || s.action == "passwd") && !ReadNewPassword(s, &password, &error)) {
    std::cerr << "veskar-host: " << error << "; nothing changed\n";
    return kUsage;
  }
  // Filled by the edit but printed only once EditDirectoryFile has returned true, so success is
  // not announced for a change that was not written.
  std::string done;
  // Changes the loaded directory in memory and returns true to have it written, or sets `why` and
  // returns false to refuse. Both refusals, a user already present for add and a missing one for
  // the rest, come before anything is modified.
  const auto edit = [&](Directory* d, std::string* why) {
    Account* a = FindMutable(d, s.user);
    if (s.action == "add") {
      if (a) {
        *why = "user '" + a->user + "' is already in " + file + " (passwd changes a password)";
        return false;
      }
      Account fresh;
      fresh.user = s.user;
      if (s.domain) {
        fresh.domain = *s.domain;
      } else {
        // Takes the first non-empty domain in file order: with users whose domains are "", "LAB"
        // and "CORP", the new one gets "LAB". An explicit `--domain ""` does not come here and
        // leaves the user open to any domain.
        for (const Account& other : d->accounts) {
          if (!other.domain.empty()) {
            fresh.domain = other.domain;
            break;
          }
        }
      }
      fresh.password = password.view();
      fresh.expired = s.expired;
      fresh.grace_logins = s.grace_logins.value_or(0);
      fresh.comment = s.comment.value_or("");
      done =
          "added user '" + fresh.user + "'" +
          (fresh.domain.empty() ? std::string(" (any domain)") : " (domain " + fresh.domain + ")") +
          " to " + file;
      // Moves `fresh` away, so the message above has to be built first.
      d->accounts.push_back(std::move(fresh));
      return true;
    }
    if (!a) {
      *why = "no user '" + s.user + "' in " + file;
      return false;
    }
    if (s.action == "remove") {
      // Built before the erase, after which `a` no longer points at this user.
      done = "removed user '" + a->user + "' from " + file;
      // The pointer difference gives the index: for the third account `a - data()` is 2, and
      // begin() + 2 is erased. The order of the others is kept.
      d->accounts.erase(d->accounts.begin() + (a - d->accounts.data()));
      return true;
    }
    if (s.action == "passwd") {
      a->password = password.view();
      // Assigned whether or not the flag was given, so a new password clears an earlier expiry
      // unless --expired asks for it. The set action, by contrast, touches expiry only when one of
      // its two flags was given.
      a->expired = s.expired;
      done = "new password for '" + a->user + "'" + (s.expired ? " (expired)" : "") + " in " + file;
    } else {
      if (s.expired || s.not_expired) {
        a->expired = s.expired;
      }
      if (s.domain) {
        a->domain = *s.domain;
      }
      if (s.comment) {
        a->comment = *s.comment;
      }
      done = "changed user '" + a->user + "' in " + file;
    }
    // Shared by passwd and set; without --grace-logins the stored count stays.
    if (s.grace_logins) {
      a->grace_logins = *s.grace_logins;
    }
    return true;
  };
  EditOptions options;
  // Only add may start a new file; the other actions need a user that is already there.
  options.create = s.action == "add";
  std::string warning;
  if (!EditDirectoryFile(file, options, edit, &error, &warning)) {
    std::cerr << "veskar-host: " << error << "\n";
    return kRefused;
  }
  std::cout << done << "\n";
  if (!warning.empty()) {
    std::cerr << "warning: " << warning << "\n";
  }
  TellDaemon(s, file);
  return kDone;
}

}  // namespace host
