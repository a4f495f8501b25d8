// After a login, neither the password nor any hash derived from it stays in memory the method
// owned. The method keeps its secrets in locals (the record buffer holds only the record and the
// scratch of the NTLMv2 hash only the upper-cased user name), so the login runs on a thread whose
// stack is a buffer of this test, filled with a pattern beforehand; once the thread has ended,
// the whole buffer is searched for each secret. The record buffer, the method's one heap buffer
// besides the scratch of the user name, is searched as the reply hands it back.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "framework.h"
#include "ntlm_client.h"
#include "support/logins.h"
#include "support/method_library.h"

namespace {

using framework::Session;
using ntlm_client::Bytes;
using ntlm_client::Form;
using ntlm_client::KeySource;
using ntlm_client::Kind;
using ntlm_client::Login;
using testing_support::Method;

// A password whose UTF-8 and UTF-16 forms occur nowhere else by chance; more than 14 bytes, so
// that the LM key material is a distinctive 14 bytes too.
constexpr const char* kPassword = "Qz7#kv-secret-\xC3\x9F\xE2\x82\xAC-pw";
constexpr size_t kStackSize = 1 << 20;
constexpr uint8_t kPattern = 0xA5;

struct LoginRun {
  Session* session;
  int32_t result;
};

void* RunLogin(void* arg) {
  auto* run = static_cast<LoginRun*>(arg);
  run->result = Method().Run(*run->session);
  return nullptr;
}

// Where `needle` occurs in `hay`, or -1. Reads the stack buffer byte by byte, whatever a sanitizer
// thinks of the frames that lived there.
__attribute__((no_sanitize("address", "thread"))) long Find(const uint8_t* hay, size_t size,
                                                            const Bytes& needle) {
  if (needle.empty()) {
    return -1;
  }
  for (size_t i = 0; i + needle.size() <= size; ++i) {
    size_t k = 0;
    while (k < needle.size() && hay[i + k] == needle[k]) {
      ++k;
    }
    if (k == needle.size()) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

__attribute__((no_sanitize("address", "thread"))) size_t Touched(const uint8_t* stack,
                                                                 size_t size) {
  size_t n = 0;
  for (size_t i = 0; i < size; ++i) {
    n += stack[i] != kPattern ? 1 : 0;
  }
  return n;
}

struct Secret {
  std::string name;
  Bytes bytes;
};

std::vector<Secret> SecretsOf(const Login& login) {
  const std::string pw = kPassword;
  const auto nt = ntlm_client::NtHash(pw);
  const auto lm = ntlm_client::LmHash(pw);
  std::string upper = pw.substr(0, 14);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  auto bytes = [](const auto& a) { return Bytes(a.begin(), a.end()); };
  return {
      {"UTF-8 password", bytes(pw)},
      {"UTF-16 password", ntlm_client::Utf16Le(ntlm_client::Utf8ToUtf16(pw))},
      {"LM key material", bytes(upper)},
      {"NT hash", bytes(nt)},
      {"LM hash", bytes(lm)},
      {"NTLMv2 hash of the NT hash", bytes(ntlm_client::NtowfV2(nt, login.user, login.domain))},
      {"NTLMv2 hash of the LM hash", bytes(ntlm_client::NtowfV2(lm, login.user, login.domain))},
  };
}

struct SecretCase {
  const char* name;
  Form form;
  Kind kind;
  bool right;
  int32_t level;
  std::optional<KeySource> key = std::nullopt;
  int32_t status;
};

// Matches in either pass and refusals after both, so that every secret has been computed.
const SecretCase kCases[] = {
    {"pre_ntlmv1_nt_pass", Form::kPreExt, Kind::kNtlmV1, true, 2, std::nullopt, 6},
    {"pre_lm_lm_pass", Form::kPreExt, Kind::kLm, true, 2, std::nullopt, 6},
    {"pre_lm_hash_itself", Form::kPreExt, Kind::kPreNtLmHash, true, 3, std::nullopt, 6},
    {"pre_lmv2_wrong", Form::kPreExt, Kind::kLmV2, false, 3, std::nullopt, 1},
    {"ext_ntlm2_session", Form::kExt, Kind::kNtlm2Session, true, 0, std::nullopt, 6},
    {"ext_ntlmv2_nt_pass", Form::kExt, Kind::kNtlmV2, true, 5, std::nullopt, 6},
    {"ext_ntlmv2_lm_pass", Form::kExt, Kind::kNtlmV2, true, 5, KeySource::kLmHash, 6},
    {"ext_ntlmv2_wrong", Form::kExt, Kind::kNtlmV2, false, 1, std::nullopt, 1},
    {"ext_ntlmv1_wrong", Form::kExt, Kind::kNtlmV1, false, 4, std::nullopt, 1},
};

Login LoginOf(const SecretCase& c) {
  Login login = testing_support::LoginWith(c.form, c.kind, c.level);
  login.key = c.key;
  login.user = u"Alice";
  login.password = c.right ? kPassword : "not the password";
  return login;
}

Session SessionOf(const Login& login, bool trace) {
  return testing_support::SessionFor(ntlm_client::BuildRecord(login), kPassword, trace);
}

TEST(Secrets, NothingOfThePasswordStaysOnTheStack) {
  // The first call through each lazily bound function of the stand-ins and OpenSSL goes through
  // the dynamic linker's resolver, which saves the vector registers on the caller's stack, and a
  // register may hold a hash at that moment. That residue is the loader's, once per process, not
  // a buffer of the method's: every case runs once on an ordinary thread first, so that every
  // binding is made before any stack is searched.
  for (const auto& c : kCases) {
    Session warm = SessionOf(LoginOf(c), true);
    ASSERT_EQ(Method().Run(warm), 0);
  }
  std::vector<uint8_t> stack(kStackSize);
  for (const auto& c : kCases) {
    for (bool trace : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (trace ? " traced" : ""));
      const Login login = LoginOf(c);
      Session session = SessionOf(login, trace);

      std::fill(stack.begin(), stack.end(), kPattern);
      pthread_attr_t attr;
      ASSERT_EQ(pthread_attr_init(&attr), 0);
      ASSERT_EQ(pthread_attr_setstack(&attr, stack.data(), stack.size()), 0);
      LoginRun run{&session, -1};
      pthread_t thread;
      ASSERT_EQ(pthread_create(&thread, &attr, RunLogin, &run), 0);
      ASSERT_EQ(pthread_join(thread, nullptr), 0);
      pthread_attr_destroy(&attr);

      ASSERT_EQ(run.result, 0);
      ASSERT_TRUE(session.reply.has_value());
      ASSERT_EQ(ntlm_client::ReadReply(c.form, *session.reply).status, c.status);
      ASSERT_EQ(
          session.password_fetches,
          c.status == 6 && !c.key && c.kind != Kind::kLm && c.kind != Kind::kPreNtLmHash ? 1 : 2);
      // The login ran on this stack: a good part of it is no longer the pattern.
      ASSERT_GT(Touched(stack.data(), stack.size()), 4096u);
      for (const Secret& s : SecretsOf(login)) {
        EXPECT_EQ(Find(stack.data(), stack.size(), s.bytes), -1) << s.name << " stays on the stack";
        // The record buffer, as written back: its session key holds at most 8 bytes of a hash.
        // (A client that sends the LM hash itself as its response put it there.)
        if (Find(session.message.data(), session.message.size(), s.bytes) == -1) {
          EXPECT_EQ(Find(session.reply->data(), session.reply->size(), s.bytes), -1)
              << s.name << " is in the reply";
        }
      }
    }
  }
}

// The search itself finds a secret that is there: the same hashes are found in a buffer that holds
// them, and the password in the framework's own copy.
TEST(Secrets, SearchFindsWhatIsThere) {
  Login login;
  login.user = u"Alice";
  std::vector<uint8_t> hay(4096, kPattern);
  size_t at = 100;
  for (const Secret& s : SecretsOf(login)) {
    std::copy(s.bytes.begin(), s.bytes.end(), hay.begin() + static_cast<long>(at));
    EXPECT_EQ(Find(hay.data(), hay.size(), s.bytes), static_cast<long>(at)) << s.name;
    at += s.bytes.size() + 7;
  }
}

}  // namespace
