#include "base/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include "base/default_users.h"
#include "wipe.h"

namespace host {
namespace {

using SecretChars = std::vector<char, WipingAllocator<char>>;

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Reader walks a directory text once, front to back. Every function returns false after setting
// `error`; the first error ends the parse.
class Reader {
 public:
  Reader(std::string_view text, const std::string& source, std::string* error)
      : text_(text), source_(source), error_(error) {}

  int line() const { return line_; }
  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }

  void SkipSpace() {
    while (!AtEnd()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++line_;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++pos_;
    }
  }

  // Syntax reports invalid JSON at the current line.
  bool Syntax(const std::string& what) {
    *error_ = source_ + ":" + std::to_string(line_) + ": invalid JSON: " + what;
    return false;
  }
  bool SyntaxFound(const std::string& wanted) {
    if (AtEnd()) {
      return Syntax("expected " + wanted + ", found the end of the text");
    }
    const auto c = static_cast<unsigned char>(Peek());
    std::string found;
    if (c >= 0x20 && c < 0x7f) {
      found = std::string("'") + static_cast<char>(c) + "'";
    } else {
      char hex[8];
      (void)std::snprintf(hex, sizeof hex, "0x%02x", c);
      found = std::string("byte ") + hex;
    }
    return Syntax("expected " + wanted + ", found " + found);
  }
  // Field reports a bad field at `line`.
  bool Field(int line, const std::string& field, const std::string& why) {
    *error_ = source_ + ":" + std::to_string(line) + ": " + field + ": " + why;
    return false;
  }

  bool Take(char c, const char* wanted) {
    SkipSpace();
    if (Peek() != c) {
      return SyntaxFound(wanted);
    }
    ++pos_;
    return true;
  }

  // Then skips blanks and takes `c` when it comes next.
  bool Then(char c) {
    SkipSpace();
    if (Peek() == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // String reads a JSON string (the opening quote next) into `out` as UTF-8. `nul` tells
  // whether it held a NUL character.
  bool String(SecretChars* out, bool* nul) {
    *nul = false;
    out->clear();
    if (Peek() != '"') {
      return SyntaxFound("a string");
    }
    ++pos_;
    for (;;) {
      if (AtEnd()) {
        return Syntax("a string is not closed");
      }
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        return Syntax("a control character inside a string (write it as an escape)");
      }
      if (c == '\\') {
        ++pos_;
        if (!Escape(out, nul)) {
          return false;
        }
        continue;
      }
      if (c < 0x80) {
        out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      if (!Utf8Sequence(out)) {
        return false;
      }
    }
  }

  // Number reads a JSON number; `fits` tells whether it is an integer of 32 bits.
  bool Number(int32_t* value, bool* fits) {
    *fits = true;
    const bool negative = Peek() == '-';
    if (negative) {
      ++pos_;
    }
    if (!IsDigit(Peek())) {
      return SyntaxFound("a digit");
    }
    const bool leading_zero = Peek() == '0';
    int64_t magnitude = 0;
    size_t digits = 0;
    while (IsDigit(Peek())) {
      if (magnitude <= (int64_t{1} << 31)) {
        magnitude = magnitude * 10 + (Peek() - '0');
      }
      ++digits;
      ++pos_;
    }
    if (leading_zero && digits > 1) {
      return Syntax("a number with a leading zero");
    }
    if (Peek() == '.') {
      ++pos_;
      if (!IsDigit(Peek())) {
        return SyntaxFound("a digit after the decimal point");
      }
      while (IsDigit(Peek())) {
        ++pos_;
      }
      *fits = false;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') {
        ++pos_;
      }
      if (!IsDigit(Peek())) {
        return SyntaxFound("a digit in the exponent");
      }
      while (IsDigit(Peek())) {
        ++pos_;
      }
      *fits = false;
    }
    const int64_t signed_value = negative ? -magnitude : magnitude;
    if (signed_value < std::numeric_limits<int32_t>::min() ||
        signed_value > std::numeric_limits<int32_t>::max()) {
      *fits = false;
    }
    *value = *fits ? static_cast<int32_t>(signed_value) : 0;
    return true;
  }

  // Literal reads `word` (true, false, null) when it comes next.
  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
      return false;
    }
    pos_ += word.size();
    return true;
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  static void PutUtf8(uint32_t cp, SecretChars* out) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool Hex4(uint32_t* unit) {
    *unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = Peek();
      uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return SyntaxFound("four hexadecimal digits after \\u");
      }
      *unit = (*unit << 4) | digit;
      ++pos_;
    }
    return true;
  }

  bool Escape(SecretChars* out, bool* nul) {
    const char c = Peek();
    ++pos_;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out->push_back(c);
        return true;
      case 'b':
        out->push_back('\b');
        return true;
      case 'f':
        out->push_back('\f');
        return true;
      case 'n':
        out->push_back('\n');
        return true;
      case 'r':
        out->push_back('\r');
        return true;
      case 't':
        out->push_back('\t');
        return true;
      case 'u':
        break;
      default:
        --pos_;
        return SyntaxFound("an escape (\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u)");
    }
    uint32_t cp = 0;
    if (!Hex4(&cp)) {
      return false;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return Syntax("a low surrogate \\u escape without a high one before it");
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (!Literal("\\u")) {
        return Syntax("a high surrogate \\u escape without a low one after it");
      }
      uint32_t low = 0;
      if (!Hex4(&low)) {
        return false;
      }
      if (low < 0xDC00 || low > 0xDFFF) {
        return Syntax("a high surrogate \\u escape without a low one after it");
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (cp == 0) {
      *nul = true;
    }
    PutUtf8(cp, out);
    return true;
  }

  // Utf8Sequence copies one well-formed UTF-8 sequence of 2 to 4 bytes (no overlong form, no
  // surrogate, nothing above U+10FFFF).
  bool Utf8Sequence(SecretChars* out) {
    const auto lead = static_cast<unsigned char>(text_[pos_]);
    size_t n = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      n = 2;
      cp = lead & 0x1Fu;
      min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      n = 3;
      cp = lead & 0x0Fu;
      min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      n = 4;
      cp = lead & 0x07u;
      min = 0x10000;
    } else {
      return Syntax("a byte that does not begin a UTF-8 character");
    }
    if (pos_ + n > text_.size()) {
      return Syntax("a UTF-8 character cut off by the end of the text");
    }
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(text_[pos_ + k]);
      if ((b & 0xC0u) != 0x80u) {
        return Syntax("an ill-formed UTF-8 character");
      }
      cp = (cp << 6) | (b & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return Syntax("an ill-formed UTF-8 character");
    }
    out->insert(out->end(), text_.begin() + static_cast<std::ptrdiff_t>(pos_),
                text_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }

  std::string_view text_;
  const std::string& source_;
  std::string* error_;
  size_t pos_ = 0;
  int line_ = 1;
};

constexpr char kKnownFields[] =
    "unknown field (known: user, domain, password, expired, grace_logins, result, comment)";

// ParseEntry reads one user's object, the opening brace next.
bool ParseEntry(Reader& in, const std::string& at, Account* account) {
  const int entry_line = in.line();
  in.SkipSpace();
  if (in.Peek() != '{') {
    return in.Field(in.line(), at, "expected an object");
  }
  in.Then('{');
  std::set<std::string> keys;
  bool has_password = false;
  SecretChars text;
  bool first = true;
  while (!in.Then('}')) {
    if (!first && !in.Take(',', "',' or '}'")) {
      return false;
    }
    first = false;
    in.SkipSpace();
    const int line = in.line();
    bool nul = false;
    if (in.Peek() != '"') {
      return in.SyntaxFound("a key string");
    }
    if (!in.String(&text, &nul)) {
      return false;
    }
    if (nul) {
      return in.Field(line, at, "a key contains a NUL character (\\u0000)");
    }
    const std::string key(text.begin(), text.end());
    std::string field = at;
    field += "." + key;
    if (!keys.insert(key).second) {
      return in.Field(line, field, "appears twice in one object");
    }
    if (!in.Take(':', "':'")) {
      return false;
    }
    in.SkipSpace();
    if (key == "user" || key == "domain" || key == "password" || key == "comment") {
      if (in.Peek() != '"') {
        return in.Field(line, field, "expected a string");
      }
      if (!in.String(&text, &nul)) {
        return false;
      }
      if (nul) {
        return in.Field(line, field, "contains a NUL character (\\u0000), which is refused");
      }
      const std::string_view value(text.data(), text.size());
      if (key == "user") {
        if (value.empty()) {
          return in.Field(line, field, "expected a non-empty name");
        }
        account->user = value;
      } else if (key == "domain") {
        account->domain = value;
      } else if (key == "password") {
        account->password = value;
        has_password = true;
      } else {
        account->comment = value;
      }
    } else if (key == "expired") {
      if (in.Literal("true")) {
        account->expired = true;
      } else if (in.Literal("false")) {
        account->expired = false;
      } else {
        return in.Field(line, field, "expected true or false");
      }
    } else if (key == "grace_logins" || key == "result") {
      const char c = in.Peek();
      if (c != '-' && (c < '0' || c > '9')) {
        return in.Field(line, field, "expected an integer from -2147483648 to 2147483647");
      }
      bool fits = false;
      int32_t value = 0;
      if (!in.Number(&value, &fits)) {
        return false;
      }
      if (!fits) {
        return in.Field(line, field, "expected an integer from -2147483648 to 2147483647");
      }
      (key == "result" ? account->result : account->grace_logins) = value;
    } else {
      return in.Field(line, field, kKnownFields);
    }
  }
  if (account->user.empty()) {
    return in.Field(entry_line, at + ".user", "missing");
  }
  if (!has_password && account->result == 0) {
    return in.Field(entry_line, at + ".password",
                    "missing (needed unless \"result\" makes the fetch fail)");
  }
  return true;
}

}  // namespace

framework::PasswordAnswer Account::Answer() const {
  framework::PasswordAnswer answer;
  // Sized once before it is filled: no smaller copy of the password is left in freed memory.
  answer.units = framework::UnitsFromUtf8(password.view());
  answer.flags = expired ? 1u : 0u;
  answer.grace_logins = grace_logins;
  answer.result = result;
  return answer;
}

const Account* Directory::Find(std::string_view user) const {
  const std::string wanted = LowerAscii(user);
  for (const Account& account : accounts) {
    if (LowerAscii(account.user) == wanted) {
      return &account;
    }
  }
  return nullptr;
}

const Account* Directory::Find(std::string_view user, std::string_view domain) const {
  const Account* account = Find(user);
  if (account && !domain.empty() && !account->domain.empty() &&
      LowerAscii(domain) != LowerAscii(account->domain)) {
    return nullptr;
  }
  return account;
}

namespace {

// Counted: an expired password with a grace count from 1 to 254.
bool CountsGraceLogins(const Account& account) {
  return account.expired && account.grace_logins > 0 && account.grace_logins < 255;
}

}  // namespace

framework::PasswordAnswer Directory::AnswerFor(const Account& account) const {
  framework::PasswordAnswer answer = account.Answer();
  if (CountsGraceLogins(account) && grace) {
    const std::lock_guard<std::mutex> lock(grace->mu);
    const auto it = grace->used.find(LowerAscii(account.user));
    if (it != grace->used.end()) {
      answer.grace_logins = std::max(0, account.grace_logins - it->second);
    }
  }
  return answer;
}

void Directory::CountLogin(const Account& account, bool authenticated) const {
  if (!authenticated || !CountsGraceLogins(account) || !grace) {
    return;
  }
  const std::lock_guard<std::mutex> lock(grace->mu);
  int32_t& used = grace->used[LowerAscii(account.user)];
  used = std::min(account.grace_logins, used + 1);
}

std::optional<Directory> ParseDirectory(std::string_view text, const std::string& source,
                                        std::string* error) {
  if (text.size() > kMaxDirectorySize) {
    *error =
        source + ": the directory is larger than " + std::to_string(kMaxDirectorySize) + " bytes";
    return std::nullopt;
  }
  Reader in(text, source, error);
  Directory directory;
  directory.source = source;
  in.SkipSpace();
  const int root_line = in.line();
  if (in.Peek() != '{') {
    if (in.AtEnd()) {
      in.SyntaxFound("an object");
      return std::nullopt;
    }
    in.Field(root_line, "users", "expected an object with a \"users\" array");
    return std::nullopt;
  }
  in.Then('{');
  bool has_users = false;
  bool first = true;
  SecretChars key_text;
  std::set<std::string> names;
  while (!in.Then('}')) {
    if (!first && !in.Take(',', "',' or '}'")) {
      return std::nullopt;
    }
    first = false;
    in.SkipSpace();
    const int line = in.line();
    bool nul = false;
    if (in.Peek() != '"') {
      in.SyntaxFound("a key string");
      return std::nullopt;
    }
    if (!in.String(&key_text, &nul)) {
      return std::nullopt;
    }
    const std::string key = nul ? std::string("(a key with a NUL character)")
                                : std::string(key_text.begin(), key_text.end());
    if (key != "users") {
      in.Field(line, key, "unknown field");
      return std::nullopt;
    }
    if (has_users) {
      in.Field(line, key, "appears twice in one object");
      return std::nullopt;
    }
    has_users = true;
    if (!in.Take(':', "':'")) {
      return std::nullopt;
    }
    in.SkipSpace();
    if (in.Peek() != '[') {
      in.Field(line, "users", "expected an object with a \"users\" array");
      return std::nullopt;
    }
    in.Then('[');
    for (size_t i = 0; !in.Then(']'); ++i) {
      if (i > 0 && !in.Take(',', "',' or ']'")) {
        return std::nullopt;
      }
      const std::string at = "users[" + std::to_string(i) + "]";
      Account account;
      in.SkipSpace();
      const int entry_line = in.line();
      if (!ParseEntry(in, at, &account)) {
        return std::nullopt;
      }
      if (!names.insert(LowerAscii(account.user)).second) {
        in.Field(entry_line, at + ".user",
                 "user \"" + account.user + "\" is already in the directory");
        return std::nullopt;
      }
      directory.accounts.push_back(std::move(account));
    }
  }
  in.SkipSpace();
  if (!in.AtEnd()) {
    in.Syntax("text after the directory's object");
    return std::nullopt;
  }
  if (!has_users) {
    in.Field(root_line, "users", "expected an object with a \"users\" array");
    return std::nullopt;
  }
  return directory;
}

std::optional<Directory> LoadDirectory(const std::string& path, std::string* error) {
  // The checks run on the opened file, so that the file read is the file checked.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = path + ": cannot open the directory file: " + std::strerror(errno);
    return std::nullopt;
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = path + ": cannot read the directory file: " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": the directory file is not a regular file";
    return std::nullopt;
  }
  if (static_cast<unsigned long long>(st.st_size) > kMaxDirectorySize) {
    *error = path + ": the directory file is larger than " + std::to_string(kMaxDirectorySize) +
             " bytes";
    return std::nullopt;
  }
  if ((st.st_mode & S_IROTH) != 0) {
    (void)std::fprintf(
        stderr,
        "warning: %s: the directory file holds passwords and is readable by every user "
        "(chmod o-r)\n",
        path.c_str());
  }
  // The text holds every password: it lives in wiped blocks only.
  SecretChars text;
  text.reserve(static_cast<size_t>(st.st_size));
  std::array<char, 65536> chunk{};
  struct ChunkWiper {
    std::array<char, 65536>& chunk;
    ~ChunkWiper() { SecureWipe(chunk.data(), chunk.size()); }
  } wiper{chunk};
  for (;;) {
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      *error = path + ": cannot read the directory file: " + std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    if (text.size() + static_cast<size_t>(n) > kMaxDirectorySize) {
      *error = path + ": the directory file is larger than " + std::to_string(kMaxDirectorySize) +
               " bytes";
      return std::nullopt;
    }
    text.insert(text.end(), chunk.begin(), chunk.begin() + n);
  }
  return ParseDirectory(std::string_view(text.data(), text.size()), path, error);
}

std::optional<Directory> LoadConfiguredDirectory(const std::optional<std::string>& option,
                                                 const char* program, std::string* error) {
  if (option) {
    return LoadDirectory(*option, error);
  }
  const char* from_environment = std::getenv(kDirectoryEnvironment);
  if (from_environment && *from_environment) {
    return LoadDirectory(from_environment, error);
  }
  struct stat st {};
  if (lstat(kSystemDirectoryPath, &st) == 0) {
    return LoadDirectory(kSystemDirectoryPath, error);
  }
  (void)std::fprintf(stderr, "%s: no --directory, %s or %s: using the built-in directory\n",
                     program, kDirectoryEnvironment, kSystemDirectoryPath);
  return BuiltInDirectory();
}

Directory BuiltInDirectory() {
  std::string error;
  std::optional<Directory> directory = ParseDirectory(kDefaultUsersJson, "built-in", &error);
  // The built-in text is checked by the tests; an error here is a build mistake.
  if (!directory) {
    Directory empty;
    empty.source = "built-in";
    return empty;
  }
  return *directory;
}

}  // namespace host
