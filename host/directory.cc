/*
 * Loads a directory of user accounts from JSON text, checks it strictly, and looks accounts up by
 * name. Text from a file or from the built-in constant goes through ParseDirectory, which gives a
 * complete Directory or an error and no partial result. Because the JSON library's values carry no
 * line numbers, the text is scanned a second time for its keys, and the two are matched in order
 * so that messages can name a line. LoadConfiguredDirectory chooses the source and falls back to
 * the built-in users only when nothing else is configured.
 */
#include "directory.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "default_users.h"

namespace host {
namespace {

using Json = nlohmann::ordered_json;

// KeyLines returns the line of every object key of `text`, in the order they appear. Keys are the
// string tokens followed by a colon.
std::vector<int> KeyLines(std::string_view text) {
  // Expects text that has already parsed as JSON, so every quote opens a string that is closed,
  // and quotes inside strings are escaped. For `{"a": 1,` followed on the next line by `"b": "c"}`
  // the result is {1, 2}: "c" has no colon after it and is left out.
  std::vector<int> lines;
  int line = 1;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (c != '"') {
      ++i;
      continue;
    }
    const int start_line = line;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\') {
        // Steps over the escaped character, so the `\"` in "a\"b" does not end the string, and in
        // "a\\" the second backslash does not escape the closing quote.
        ++i;
      } else if (text[i] == '\n') {
        ++line;
      }
    }
    ++i;
    size_t j = i;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\r')) {
      ++j;
    }
    // A colon may follow on a later line.
    size_t k = j;
    // Newlines between the string and a possible colon are counted apart and added only if the
    // colon is there. Otherwise `i` stays just after the string and the main loop counts those
    // same newlines, so none is counted twice.
    int extra = 0;
    while (k < text.size() &&
           (text[k] == ' ' || text[k] == '\t' || text[k] == '\r' || text[k] == '\n')) {
      extra += text[k] == '\n' ? 1 : 0;
      ++k;
    }
    if (k < text.size() && text[k] == ':') {
      lines.push_back(start_line);
      line += extra;
      i = k + 1;
    }
  }
  return lines;
}

// Lines maps each value of a parsed document to the line of the key that names it; array
// elements get the line of their first key, or of their array's key.
struct Lines {
  // Keyed by the address of each value, so the document must not be moved or altered while the map
  // is in use.
  std::map<const Json*, int> of;
  size_t keys_seen = 0;
  const std::vector<int>* key_lines = nullptr;

  // Visits keys depth first, a key before the keys inside its value, which is the order they have
  // in the text. That holds because ordered_json keeps insertion order; a sorted object type would
  // pair keys with the wrong lines. key_lines must be set before the call.
  void Walk(const Json& value, int line) {
    of[&value] = line;
    if (value.is_object()) {
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        // The fallback to the parent's line keeps the index in range should the two counts differ;
        // ParseDirectory compares the counts after the walk.
        const int key_line = keys_seen < key_lines->size() ? (*key_lines)[keys_seen] : line;
        ++keys_seen;
        if (first) {
          of[&value] = key_line;
          first = false;
        }
        Walk(it.value(), key_line);
      }
    } else if (value.is_array()) {
      for (const Json& element : value) {
        Walk(element, line);
      }
    }
  }
};

// Lines count from 1, and a newline at `offset` itself is not counted, so an error at the end of a
// line is reported on that line.
int LineOfOffset(std::string_view text, size_t offset) {
  int line = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    line += text[i] == '\n' ? 1 : 0;
  }
  return line;
}

// Builds the start of a message, for example `users.json:4: users[0].user: `, to which the caller
// adds the reason.
std::string Where(const std::string& source, int line, const std::string& field) {
  std::ostringstream out;
  out << source << ":" << line << ": " << field << ": ";
  return out.str();
}

bool FitsInt32(const Json& v) {
  // Tested first because is_number_integer is also true for unsigned values. The parser stores
  // 2147483648 as unsigned, and the comparison here refuses it, while -2147483648 takes the signed
  // branch and passes. A number written as 1.0 is a float and is refused.
  if (v.is_number_unsigned()) {
    return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  }
  if (v.is_number_integer()) {
    const auto n = v.get<int64_t>();
    return n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max();
  }
  return false;
}

}  // namespace

framework::PasswordAnswer Account::Answer() const {
  framework::PasswordAnswer answer;
  answer.units = framework::UnitsFromUtf8(password);
  // Expiry travels as the lowest flag bit, 1 when expired and otherwise 0.
  answer.flags = expired ? 1u : 0u;
  answer.grace_logins = grace_logins;
  answer.result = result;
  return answer;
}

// Folds only the letters A to Z, so "BOB" finds "bob" but bytes outside ASCII must match exactly.
// The pointer returned is into `accounts` and holds only until that vector changes; no match gives
// null.
const Account* Directory::Find(std::string_view user) const {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return out;
  };
  const std::string wanted = lower(user);
  for (const Account& account : accounts) {
    if (lower(account.user) == wanted) {
      return &account;
    }
  }
  return nullptr;
}

// Stops at the first problem, sets `error` and returns nullopt. `source` is used only in messages
// and as the directory's recorded source.
std::optional<Directory> ParseDirectory(std::string_view text, const std::string& source,
                                        std::string* error) {
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    // Drops the library's own prefix up to the first ": " after "parse error", since the position
    // is given in this code's form. If the prefix is not found the whole text is kept.
    const size_t colon = what.find(": ", what.find("parse error"));
    if (colon != std::string::npos) {
      what = what.substr(colon + 2);
    }
    *error = source + ":" + std::to_string(LineOfOffset(text, e.byte == 0 ? 0 : e.byte - 1)) +
             ": invalid JSON: " + what;
    return std::nullopt;
  }
  const std::vector<int> key_lines = KeyLines(text);
  Lines lines;
  lines.key_lines = &key_lines;
  lines.Walk(doc, 1);
  // A repeated key is stored once in the parsed object but appears twice in the text, so the scan
  // finds more keys than the walk. Without this check one of two "password" fields would be
  // silently ignored, and later lines would be off.
  if (lines.keys_seen != key_lines.size()) {
    *error = source + ": a key appears twice in one object";
    return std::nullopt;
  }
  auto line_of = [&lines](const Json& v) { return lines.of[&v]; };

  // The contains test must come before doc["users"], which on a non-const object would insert a
  // missing key.
  if (!doc.is_object() || !doc.contains("users") || !doc["users"].is_array()) {
    *error = Where(source, line_of(doc), "users") + "expected an object with a \"users\" array";
    return std::nullopt;
  }
  // Unknown fields are errors here and in each entry, so a misspelt name is reported instead of
  // being ignored.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() != "users") {
      *error = Where(source, line_of(it.value()), it.key()) + "unknown field";
      return std::nullopt;
    }
  }
  Directory directory;
  directory.source = source;
  std::set<std::string> names;
  const Json& users = doc["users"];
  for (size_t i = 0; i < users.size(); ++i) {
    const Json& entry = users[i];
    const std::string at = "users[" + std::to_string(i) + "]";
    if (!entry.is_object()) {
      *error = Where(source, line_of(entry), at) + "expected an object";
      return std::nullopt;
    }
    Account account;
    // Tells an absent password from an empty one: `"password": ""` counts as given.
    bool has_password = false;
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      const std::string& key = it.key();
      const Json& v = it.value();
      std::string field = at;
      field += ".";
      field += key;
      auto fail = [&](const std::string& why) {
        *error = Where(source, line_of(v), field) + why;
        return std::nullopt;
      };
      if (key == "user" || key == "domain" || key == "password" || key == "comment") {
        if (!v.is_string()) {
          return fail("expected a string");
        }
        const std::string s = v.get<std::string>();
        if (key == "user") {
          if (s.empty()) {
            return fail("expected a non-empty name");
          }
          account.user = s;
        } else if (key == "domain") {
          account.domain = s;
        } else if (key == "password") {
          account.password = s;
          has_password = true;
        } else {
          account.comment = s;
        }
      } else if (key == "expired") {
        if (!v.is_boolean()) {
          return fail("expected true or false");
        }
        account.expired = v.get<bool>();
      } else if (key == "grace_logins" || key == "result") {
        // Both fields accept the full 32-bit range here, including negative numbers.
        if (!FitsInt32(v)) {
          return fail("expected an integer from -2147483648 to 2147483647");
        }
        (key == "result" ? account.result : account.grace_logins) = v.get<int32_t>();
      } else {
        return fail(
            "unknown field (known: user, domain, password, expired, grace_logins, result, "
            "comment)");
      }
    }
    // An empty "user" was already refused above, so an empty name here means the field was absent.
    if (account.user.empty()) {
      *error = Where(source, line_of(entry), at + ".user") + "missing";
      return std::nullopt;
    }
    // An entry with a nonzero result may leave the password out.
    if (!has_password && account.result == 0) {
      *error = Where(source, line_of(entry), at + ".password") +
               "missing (needed unless \"result\" makes the fetch fail)";
      return std::nullopt;
    }
    std::string lower = account.user;
    for (char& c : lower) {
      c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // Uses the same A to Z folding as Directory::Find, so "Bob" and "BOB" collide here and Find
    // has at most one match. If one folding changes, the other must too.
    if (!names.insert(lower).second) {
      *error = Where(source, line_of(entry), at + ".user") + "user \"" + account.user +
               "\" is already in the directory";
      return std::nullopt;
    }
    directory.accounts.push_back(std::move(account));
  }
  return directory;
}

std::optional<Directory> LoadDirectory(const std::string& path, std::string* error) {
  // The checks run on the opened file, so that the file read is the file checked.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // The open uses O_NONBLOCK because opening a FIFO for reading would otherwise wait for a writer,
  // before the regular-file check could turn it away.
  if (fd < 0) {
    *error = path + ": cannot open the directory file: " + std::strerror(errno);
    return std::nullopt;
  }
  // Closes the descriptor on every return below, the error paths included.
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
  // Refuses an oversized file before reading it. The read loop checks again, since the file may
  // grow after fstat.
  if (static_cast<unsigned long long>(st.st_size) > kMaxDirectorySize) {
    *error = path + ": the directory file is larger than " + std::to_string(kMaxDirectorySize) +
             " bytes";
    return std::nullopt;
  }
  // Only a warning: the file is still loaded.
  if ((st.st_mode & S_IROTH) != 0) {
    std::fprintf(stderr,
                 "warning: %s: the directory file holds passwords and is readable by every user "
                 "(chmod o-r)\n",
                 path.c_str());
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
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
    text.append(chunk, static_cast<size_t>(n));
  }
  std::optional<Directory> directory = ParseDirectory(text, path, error);
  // Overwrites the text, passwords included, whether or not it parsed; the accounts hold their own
  // copies by now. OPENSSL_cleanse is used because a plain memset before the buffer is freed may
  // be optimised away.
  OPENSSL_cleanse(text.data(), text.size());
  return directory;
}

std::optional<Directory> LoadConfiguredDirectory(const std::optional<std::string>& option,
                                                 const char* program, std::string* error) {
  // The first source that is configured decides. If it fails to load, the error is returned and no
  // later source is tried.
  if (option) {
    return LoadDirectory(*option, error);
  }
  const char* from_environment = std::getenv(kDirectoryEnvironment);
  if (from_environment && *from_environment) {
    return LoadDirectory(from_environment, error);
  }
  struct stat st {};
  // lstat does not follow links, so a dangling symlink at this path counts as present and gives an
  // error from LoadDirectory instead of falling back to the built-in users.
  if (lstat(kSystemDirectoryPath, &st) == 0) {
    return LoadDirectory(kSystemDirectoryPath, error);
  }
  std::fprintf(stderr, "%s: no --directory, %s or %s: using the built-in directory\n", program,
               kDirectoryEnvironment, kSystemDirectoryPath);
  return BuiltInDirectory();
}

Directory BuiltInDirectory() {
  std::string error;
  std::optional<Directory> directory = ParseDirectory(kDefaultUsersJson, "built-in", &error);
  // The built-in text is checked by the tests; an error here is a build mistake.
  if (!directory) {
    // Leaves a directory without accounts, in which every lookup finds no one.
    return Directory{"built-in", {}};
  }
  return *directory;
}

}  // namespace host
