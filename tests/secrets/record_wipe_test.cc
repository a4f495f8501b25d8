// The record buffer holds the client's responses and, after a match, the session key; the method
// wipes it before it frees it. This program looks at the buffer's bytes at the moment the method
// frees it: in an ordinary build through its own free(), which hands every block on to glibc's;
// in a sanitizer build, whose allocator owns free(), through the sanitizer's free hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "framework.h"
#include "ntlm_client.h"
#include "records.h"
#include "support/method_library.h"

namespace {

using framework::Session;
using ntlm_client::Bytes;
using ntlm_client::Form;
using ntlm_client::Kind;
using ntlm_client::Login;
using testing_support::Method;

// The session whose record buffer is watched, and the buffer's bytes when it was freed.
const Session* g_watched = nullptr;
std::array<uint8_t, VESKAR_RECORD_BUFFER_SIZE> g_freed;
bool g_seen = false;

void Inspect(const volatile void* block) {
  if (g_watched != nullptr && block != nullptr &&
      const_cast<const void*>(block) == g_watched->read_buffer) {
    std::memcpy(g_freed.data(), const_cast<const void*>(block), g_freed.size());
    g_seen = true;
  }
}

}  // namespace

#if VESKAR_SANITIZER_ALLOCATOR
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {
void OnMalloc(const volatile void* /*block*/, size_t /*size*/) {}
// The sanitizer takes both hooks or neither.
void InstallFreeHook() {
  static const int installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, Inspect);
  ASSERT_NE(installed, 0);
}
}  // namespace
#else
extern "C" void __libc_free(void* block);
// Every free() of the process, the loaded method's included, comes here first.
extern "C" void free(void* block) noexcept {
  Inspect(block);
  __libc_free(block);
}
namespace {
void InstallFreeHook() {}
}  // namespace
#endif

namespace {

constexpr const char* kPassword = "Password";

struct WipeCase {
  const char* name;
  Form form;
  Kind kind;
  int32_t level;
  bool right;
  int32_t status;
};

const WipeCase kCases[] = {
    {"pre_ntlmv1_match", Form::kPreExt, Kind::kNtlmV1, 2, true, 6},
    {"ext_ntlm2_session_match", Form::kExt, Kind::kNtlm2Session, 2, true, 6},
    {"ext_ntlmv2_match", Form::kExt, Kind::kNtlmV2, 3, true, 6},
    {"ext_ntlmv2_wrong", Form::kExt, Kind::kNtlmV2, 3, false, 1},
};

bool Contains(const uint8_t* hay, size_t size, const Bytes& needle) {
  return !needle.empty() &&
         std::search(hay, hay + size, needle.begin(), needle.end()) != hay + size;
}

TEST(RecordBuffer, IsWipedBeforeItIsFreed) {
  InstallFreeHook();
  for (const WipeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Login login;
    login.form = c.form;
    login.kind = c.kind;
    login.lm_compatibility_level = c.level;
    login.password = c.right ? kPassword : "not the password";
    Session session;
    session.message = ntlm_client::BuildRecord(login);
    framework::PasswordAnswer answer;
    answer.units = framework::UnitsFromUtf8(kPassword);
    session.passwords = {answer};

    g_seen = false;
    g_freed.fill(0xA5);
    g_watched = &session;
    const int32_t rc = Method().Run(session);
    g_watched = nullptr;
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(session.reply.has_value());
    ASSERT_EQ(ntlm_client::ReadReply(c.form, *session.reply).status, c.status);
    ASSERT_TRUE(g_seen) << "the record buffer was not freed through free()";

    // What the buffer held: the client's responses (as sent) and the session key (as replied).
    const ntlm_client::Layout& layout = ntlm_client::LayoutOf(c.form);
    const Bytes nt_response(session.message.begin() + static_cast<long>(layout.nt_response),
                            session.message.begin() + static_cast<long>(layout.nt_response) + 24);
    const Bytes session_key(session.reply->begin() + static_cast<long>(layout.session_key),
                            session.reply->begin() + static_cast<long>(layout.session_key) + 16);
    EXPECT_FALSE(Contains(g_freed.data(), g_freed.size(), nt_response))
        << "the NT response stays in the freed buffer";
    if (c.status == 6) {
      ASSERT_NE(session_key, Bytes(16, 0));
      EXPECT_FALSE(Contains(g_freed.data(), g_freed.size(), session_key))
          << "the session key stays in the freed buffer";
    }
    if (layout.lm_response) {
      const Bytes lm_response(
          session.message.begin() + static_cast<long>(*layout.lm_response),
          session.message.begin() + static_cast<long>(*layout.lm_response) + 24);
      EXPECT_FALSE(Contains(g_freed.data(), g_freed.size(), lm_response))
          << "the LM response stays in the freed buffer";
    }
    EXPECT_TRUE(std::all_of(g_freed.begin(), g_freed.end(), [](uint8_t b) { return b == 0; }))
        << "the freed record buffer is not all zero";
  }
}

}  // namespace
