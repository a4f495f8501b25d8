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
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "base/default_users.h"
#include "base/secret_file.h"
#include "base/text.h"
#include "wipe.h"

namespace host {
namespace {

// The directory's text is read with nlohmann-json's SAX parser, which reads it once, front to
// back, without recursion. The handler below takes the events of the one shape a directory has
// (an object whose "users" array holds objects of scalar fields) and refuses anything else at
// the first event that does not fit, so no input nests deeper than three levels. Numbers are
// range-checked and NUL characters refused. The parser decodes each string into a string of
// wiping blocks, so no decoded password is left in freed memory; its lexer also keeps the raw
// characters of the token being read in a std::vector<char>, which takes no allocator, and
// those blocks go back to the heap unwiped.
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using Json = nlohmann::basic_json<std::map, std::vector, SecretString>;

constexpr char kKnownFields[] =
    "unknown field (known: user, domain, password, expired, grace_logins, result, comment)";
constexpr char kNotInt32[] = "expected an integer from -2147483648 to 2147483647";
constexpr char kNotDirectory[] = "expected an object with a \"users\" array";
constexpr char kDirectoryShape[] = " (a directory file is a JSON object: {\"users\": [...]})";

// Position is the iterator the parser reads the text through; it tells the handler how far the
// parser has read, from which the handler counts lines.
class Position {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  Position() = default;
  Position(const char* p, const char** read) : p_(p), read_(read) {}
  reference operator*() const { return *p_; }
  Position& operator++() {
    ++p_;
    if (read_) {
      *read_ = p_;
    }
    return *this;
  }
  Position operator++(int) {
    Position before = *this;
    ++*this;
    return before;
  }
  bool operator==(const Position& other) const { return p_ == other.p_; }
  bool operator!=(const Position& other) const { return p_ != other.p_; }

 private:
  const char* p_ = nullptr;
  const char** read_ = nullptr;
};

class DirectoryHandler final : public nlohmann::json_sax<Json> {
 public:
  DirectoryHandler(std::string_view text, const std::string& source, std::string* error,
                   Directory* directory)
      : text_(text), read_(text.data()), source_(source), error_(error), directory_(directory) {}

  const char** read() { return &read_; }

  bool null() override { return Scalar(Kind::kOther, nullptr, 0, false); }
  bool boolean(bool value) override { return Scalar(Kind::kBool, nullptr, value ? 1 : 0, false); }
  bool number_integer(number_integer_t value) override {
    return Scalar(Kind::kInteger, nullptr, static_cast<long long>(value), false);
  }
  bool number_unsigned(number_unsigned_t value) override {
    const bool fits = value <= static_cast<number_unsigned_t>(INT32_MAX);
    return Scalar(Kind::kInteger, nullptr, fits ? static_cast<long long>(value) : 0, !fits);
  }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override {
    return Scalar(Kind::kOther, nullptr, 0, true);
  }
  bool string(string_t& value) override { return Scalar(Kind::kString, &value, 0, false); }
  bool binary(binary_t& /*value*/) override { return Scalar(Kind::kOther, nullptr, 0, false); }

  bool start_object(std::size_t /*elements*/) override {
    switch (depth_) {
      case 0:
        root_line_ = Line();
        depth_ = 1;
        return true;
      case 1:
        return Field(key_line_, "users", kNotDirectory);
      case 2:
        entry_line_ = Line();
        account_ = Account{};
        keys_.clear();
        has_password_ = false;
        depth_ = 3;
        return true;
      default:
        return BadValue();
    }
  }
  bool start_array(std::size_t /*elements*/) override {
    switch (depth_) {
      case 0:
        return Field(Line(), "users", kNotDirectory);
      case 1:
        depth_ = 2;
        return true;
      case 2:
        return Field(Line(), At(), "expected an object");
      default:
        return BadValue();
    }
  }
  bool key(string_t& name) override {
    const bool nul = name.find('\0') != string_t::npos;
    key_.assign(name.begin(), name.end());
    key_line_ = Line();
    if (depth_ == 1) {
      if (nul) {
        key_ = "(a key with a NUL character)";
      }
      if (key_ != "users") {
        return Field(key_line_, key_, "unknown field");
      }
      if (has_users_) {
        return Field(key_line_, key_, "appears twice in one object");
      }
      has_users_ = true;
      return true;
    }
    if (nul) {
      return Field(key_line_, At(), "a key contains a NUL character (\\u0000)");
    }
    if (!keys_.insert(key_).second) {
      return Field(key_line_, FieldName(), "appears twice in one object");
    }
    if (key_ != "user" && key_ != "domain" && key_ != "password" && key_ != "comment" &&
        key_ != "expired" && key_ != "grace_logins" && key_ != "result") {
      return Field(key_line_, FieldName(), kKnownFields);
    }
    return true;
  }
  bool end_object() override {
    if (depth_ == 1) {
      depth_ = 0;
      done_ = true;
      return has_users_ || Field(root_line_, "users", kNotDirectory);
    }
    depth_ = 2;
    if (account_.user.empty()) {
      return Field(entry_line_, At() + ".user", "missing");
    }
    if (!has_password_ && account_.result == 0) {
      return Field(entry_line_, At() + ".password",
                   "missing (needed unless \"result\" makes the fetch fail)");
    }
    if (!names_.insert(LowerAscii(account_.user)).second) {
      return Field(entry_line_, At() + ".user",
                   "user \"" + account_.user + "\" is already in the directory");
    }
    directory_->accounts.push_back(std::move(account_));
    account_ = Account{};
    ++index_;
    return true;
  }
  bool end_array() override {
    depth_ = 1;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    if (!error_->empty()) {
      return false;  // the handler refused first
    }
    const std::string what = ex.what();
    const int line = LineAt(position == 0 ? 0 : position - 1);
    const auto has = [&what](const char* part) { return what.find(part) != std::string::npos; };
    if (has("number overflow") || has("invalid number")) {
      return depth_ == 3 ? BadValue() : Syntax(line, "a number out of range");
    }
    if (has("control character")) {
      return Syntax(line, "a control character inside a string (write it as an escape)");
    }
    if (has("must be followed by U+DC00")) {
      return Syntax(line, "a high surrogate \\u escape without a low one after it");
    }
    if (has("must follow U+D800")) {
      return Syntax(line, "a low surrogate \\u escape without a high one before it");
    }
    if (has("ill-formed UTF-8")) {
      return Syntax(line, InsideCharacter(last_token)
                              ? "an ill-formed UTF-8 character"
                              : "a byte that does not begin a UTF-8 character");
    }
    if (has("'\\u' must be followed by 4 hex digits")) {
      return Syntax(line, "expected four hexadecimal digits after \\u" + Found(position));
    }
    if (has("forbidden character after backslash")) {
      return Syntax(line,
                    "expected an escape (\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u)" + Found(position));
    }
    if (has("missing closing quote")) {
      return Syntax(line, "a string is not closed");
    }
    if (done_ || has("; expected end of input")) {
      return Syntax(line, "text after the directory's object");
    }
    if (has("while parsing object key")) {
      return Syntax(line, "expected a key string" + Found(position));
    }
    if (has("while parsing object separator")) {
      return Syntax(line, "expected ':'" + Found(position));
    }
    if (has("while parsing object")) {
      return Syntax(line, "expected ',' or '}'" + Found(position));
    }
    if (has("while parsing array")) {
      return Syntax(line, "expected ',' or ']'" + Found(position));
    }
    if (depth_ == 0) {
      // Not JSON at all (another format, a stray byte before the object): say what came.
      return Syntax(line, "expected an object" + Found(position) + kDirectoryShape);
    }
    if (depth_ == 3) {
      return BadValue();
    }
    if (depth_ == 2) {
      return Field(line, At(), "expected an object");
    }
    return Syntax(line, "expected a value" + Found(position));
  }

 private:
  enum class Kind { kString, kBool, kInteger, kOther };

  // Scalar takes a field's value: a string, a boolean, an integer (`out_of_range` when it is
  // one beyond 32 bits) or another kind.
  bool Scalar(Kind kind, const string_t* text, long long number, bool out_of_range) {
    if (depth_ == 0) {
      return Field(Line(), "users", kNotDirectory);
    }
    if (depth_ == 1) {
      return Field(key_line_, "users", kNotDirectory);
    }
    if (depth_ == 2) {
      return Field(Line(), At(), "expected an object");
    }
    const bool is_text =
        key_ == "user" || key_ == "domain" || key_ == "password" || key_ == "comment";
    if (is_text) {
      if (kind != Kind::kString) {
        return BadValue();
      }
      if (text->find('\0') != string_t::npos) {
        return Field(key_line_, FieldName(),
                     "contains a NUL character (\\u0000), which is refused");
      }
      const std::string_view value(text->data(), text->size());
      if (key_ == "user") {
        if (value.empty()) {
          return Field(key_line_, FieldName(), "expected a non-empty name");
        }
        account_.user = value;
      } else if (key_ == "domain") {
        account_.domain = value;
      } else if (key_ == "password") {
        account_.password = value;
        has_password_ = true;
      } else {
        account_.comment = value;
      }
      return true;
    }
    if (key_ == "expired") {
      if (kind != Kind::kBool) {
        return BadValue();
      }
      account_.expired = number != 0;
      return true;
    }
    if (kind != Kind::kInteger || out_of_range || number < INT32_MIN || number > INT32_MAX) {
      return BadValue();
    }
    (key_ == "result" ? account_.result : account_.grace_logins) = static_cast<int32_t>(number);
    return true;
  }

  // BadValue refuses the value of the current field for its kind.
  bool BadValue() {
    if (key_ == "expired") {
      return Field(key_line_, FieldName(), "expected true or false");
    }
    if (key_ == "grace_logins" || key_ == "result") {
      return Field(key_line_, FieldName(), kNotInt32);
    }
    return Field(key_line_, FieldName(), "expected a string");
  }

  std::string At() const { return "users[" + std::to_string(index_) + "]"; }
  std::string FieldName() const { return At() + "." + key_; }

  // Line is the line the parser has read up to; LineAt the line of the byte at `offset`.
  int Line() {
    const auto read = static_cast<size_t>(read_ - text_.data());
    return LineAt(read == 0 ? 0 : read - 1);
  }
  int LineAt(size_t offset) {
    const size_t end = std::min(offset, text_.size());
    if (end < counted_) {
      counted_ = 0;
      line_ = 1;
    }
    line_ += static_cast<int>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(counted_),
                                         text_.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
    counted_ = end;
    return line_;
  }

  // InsideCharacter tells whether the last byte of `token` continues a UTF-8 sequence that an
  // earlier byte began (else it is a byte that begins none).
  static bool InsideCharacter(const std::string& token) {
    if (token.empty()) {
      return false;
    }
    size_t i = 0;
    while (i + 1 < token.size()) {
      const auto b = static_cast<unsigned char>(token[i]);
      const size_t n = b < 0xc0 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
      if (i + n > token.size() - 1) {
        return true;
      }
      i += n;
    }
    return false;
  }

  // Found names what the parser found instead: the end of the text or the byte it stopped at
  // (`position` counts the bytes read, that one included).
  std::string Found(std::size_t position) const {
    if (position == 0 || position > text_.size()) {
      return ", found the end of the text";
    }
    const auto c = static_cast<unsigned char>(text_[position - 1]);
    if (c >= 0x20 && c < 0x7f) {
      return std::string(", found '") + static_cast<char>(c) + "'";
    }
    char hex[8];
    (void)std::snprintf(hex, sizeof hex, "0x%02x", c);
    return std::string(", found byte ") + hex;
  }

  bool Syntax(int line, const std::string& what) {
    *error_ = source_ + ":" + std::to_string(line) + ": invalid JSON: " + what;
    return false;
  }
  bool Field(int line, const std::string& field, const std::string& why) {
    *error_ = source_ + ":" + std::to_string(line) + ": " + field + ": " + why;
    return false;
  }

  std::string_view text_;
  const char* read_;
  size_t counted_ = 0;
  int line_ = 1;
  const std::string& source_;
  std::string* error_;
  Directory* directory_;
  int depth_ = 0;  // 1: in the root object, 2: in "users", 3: in an entry
  bool done_ = false;
  bool has_users_ = false;
  int root_line_ = 1;
  int key_line_ = 1;
  int entry_line_ = 1;
  std::string key_;
  size_t index_ = 0;
  Account account_;
  std::set<std::string> keys_;
  bool has_password_ = false;
  std::set<std::string> names_;
};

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
  for (const Account& account : accounts) {
    if (EqualsIgnoringAsciiCase(account.user, user)) {
      return &account;
    }
  }
  return nullptr;
}

const Account* Directory::Find(std::string_view user, std::string_view domain) const {
  const Account* account = Find(user);
  if (account && !domain.empty() && !account->domain.empty() &&
      !EqualsIgnoringAsciiCase(domain, account->domain)) {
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
  // A UTF-8 byte order mark is skipped by the parser; a UTF-16 one means the wrong encoding.
  if (text.starts_with("\xff\xfe") || text.starts_with("\xfe\xff")) {
    *error = source + ":1: the file is UTF-16 text (it begins with a UTF-16 byte order mark): " +
             "save it as UTF-8";
    return std::nullopt;
  }
  Directory directory;
  directory.source = source;
  error->clear();
  DirectoryHandler handler(text, source, error, &directory);
  const Position first(text.data(), handler.read());
  const Position last(text.data() + text.size(), nullptr);
  // The JSON parser itself, not Json::sax_parse, which also instantiates the binary formats'
  // reader, and that one does not compile with a string type other than std::string.
  using Input = decltype(nlohmann::detail::input_adapter(first, last));
  nlohmann::detail::parser<Json, Input> parser(nlohmann::detail::input_adapter(first, last));
  if (!parser.sax_parse(&handler) || !error->empty()) {
    if (error->empty()) {
      *error = source + ": invalid JSON";
    }
    return std::nullopt;
  }
  return directory;
}

std::optional<Directory> LoadDirectory(const std::string& path, std::string* error) {
  // The text holds every password: it lives in wiped blocks only.
  const std::optional<SecretChars> text =
      ReadSecretFile(path, "directory", kMaxDirectorySize,
                     "holds passwords and is readable by every user (chmod o-r)", error);
  if (!text) {
    return std::nullopt;
  }
  return ParseDirectory(std::string_view(text->data(), text->size()), path, error);
}

std::optional<Directory> LoadConfiguredDirectory(const std::optional<std::string>& option,
                                                 const char* program, std::string* error) {
  if (option) {
    return *option == kBuiltInDirectoryName ? std::optional(BuiltInDirectory())
                                            : LoadDirectory(*option, error);
  }
  const char* from_environment = std::getenv(kDirectoryEnvironment);
  if (from_environment && *from_environment) {
    return LoadDirectory(from_environment, error);
  }
  struct stat st {};
  if (lstat(kSystemDirectoryPath, &st) == 0) {
    return LoadDirectory(kSystemDirectoryPath, error);
  }
  // Never the built-in directory unless asked: its passwords are public.
  *error = std::string("no directory: give --directory FILE, set ") + kDirectoryEnvironment +
           " or create " + kSystemDirectoryPath + " (--directory " + kBuiltInDirectoryName +
           ": the built-in example directory, whose passwords are public); " + program +
           " does not fall back to it";
  return std::nullopt;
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
