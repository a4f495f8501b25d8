// make_seeds DIR: writes the seed corpora of both fuzzers, DIR/exchange and DIR/text. The exchange
// seeds hold real request records of every kind in both forms, right and wrong, at the levels
// that admit and refuse them, as raw messages and as structured logins, beside scripts with
// failing framework calls, password answers of every sort and crypto-service faults, and right
// responses twisted into near misses or replaced by the password's hashes.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "exchange_input.h"
#include "ntlm_client.h"

namespace {

using exchange_input::Writer;

int g_count = 0;

void Save(const std::string& dir, const std::vector<uint8_t>& bytes) {
  const std::string path = dir + "/seed-" + std::to_string(g_count++);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::perror(path.c_str());
    std::exit(1);
  }
  if (std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

// The script prefix: flags, optional framework codes, one answer for kPasswords[password], faults.
Writer Script(uint8_t flags, uint8_t password, uint8_t answer_flags,
              const std::vector<std::array<uint8_t, 3>>& faults = {}) {
  Writer w;
  w.U8(flags);
  if ((flags & exchange_input::kFrameworkCodes) != 0) {
    w.U8(0).U8(0).U8(0);
  }
  w.U8(1).U8(password).U8(answer_flags);
  w.U8(static_cast<uint32_t>(faults.size()));
  for (const auto& f : faults) {
    w.U8(f[0]).U8(f[1]).U8(f[2]);
  }
  return w;
}

void Login(Writer& w, uint8_t login_flags, uint8_t level, uint8_t overrides = 0) {
  w.U8(login_flags).U8(level).U8(0x00);
  for (int i = 0; i < 8; ++i) {
    w.U8(0x11 * (i + 1));
  }
  w.U8(0xAA).U32(0x01D1C0DE).U8(overrides);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string exchange = std::string(argv[1]) + "/exchange";
  const std::string text = std::string(argv[1]) + "/text";
  mkdir(argv[1], 0755);
  mkdir(exchange.c_str(), 0755);
  mkdir(text.c_str(), 0755);

  // Structured logins: every kind, both forms, right and wrong, NT or LM key, several levels.
  for (size_t kind = 0; kind < std::size(exchange_input::kKinds); ++kind) {
    for (uint8_t form = 0; form < 2; ++form) {
      for (int extra : {0, int{exchange_input::kLmKey}, int{exchange_input::kWrongPassword}}) {
        for (int level : {0, 3, 4, 5}) {
          Writer w = Script(exchange_input::kTraceOn, 0, 0);
          Login(w, static_cast<uint8_t>(form | (kind << exchange_input::kKindShift) | extra),
                static_cast<uint8_t>(level));
          Save(exchange, w.bytes);
        }
      }
    }
  }
  // Raw messages: real records of every kind, and lengths around both forms.
  for (ntlm_client::Kind kind : exchange_input::kKinds) {
    for (ntlm_client::Form form : {ntlm_client::Form::kPreExt, ntlm_client::Form::kExt}) {
      ntlm_client::Login l;
      l.kind = kind;
      l.form = form;
      Writer w = Script(exchange_input::kRawMessage, 0, 0);
      Save(exchange, w.Append(ntlm_client::BuildRecord(l)).bytes);
    }
  }
  for (size_t length : {0, 1, 2011, 2012, 2013, 3039, 3040, 3041, 4096}) {
    Writer w = Script(exchange_input::kRawMessage, 0, 0);
    Save(exchange, w.Append(std::vector<uint8_t>(length, 0x01)).bytes);
  }
  // Framework results, password answers and faults around a right NTLMv1 login.
  const uint8_t ntlmv1 = 1 << exchange_input::kKindShift;
  for (int answer_flags : {0x02, 0x02 | (3 << 2), 0x01, 0x20, 0x40, 0x60, 0x80, 0xA0, 0xC0}) {
    Writer w = Script(0, 2, static_cast<uint8_t>(answer_flags));
    if ((answer_flags & 0x01) != 0) {
      w.U16(3);
    }
    Login(w, ntlmv1, 2);
    Save(exchange, w.bytes);
  }
  for (uint8_t op = 0; op < exchange_input::kFaultKinds; ++op) {
    for (int nth : {0, 1, 6}) {
      Writer w = Script(0, 0, 0, {{op, static_cast<uint8_t>(nth), static_cast<uint8_t>(op + nth)}});
      Login(w, static_cast<uint8_t>(ntlmv1 | (op & 1)), 2);
      Save(exchange, w.bytes);
    }
  }
  // Response lengths around the field's size, for NTLMv2 and the LM hash itself.
  for (int sel = 0; sel < 21; ++sel) {
    Writer w = Script(0, 0, 0);
    const uint8_t kind = sel % 2 == 0 ? 3 : 5;
    Login(w, static_cast<uint8_t>((sel % 4 < 2 ? 0 : 1) | (kind << exchange_input::kKindShift)), 2,
          exchange_input::kNtLength | (sel % 3 == 0 ? exchange_input::kLmLength : 0));
    w.U8(static_cast<uint8_t>(sel));
    if (sel % 3 == 0) {
      w.U8(static_cast<uint8_t>(sel + 7));
    }
    Save(exchange, w.bytes);
  }
  // Twists of right logins: near misses (the last compared byte, the last byte) and the hashes
  // in place of a response, for every kind in both forms at a level that admits it.
  for (size_t kind = 0; kind < std::size(exchange_input::kKinds); ++kind) {
    for (size_t form = 0; form < 2; ++form) {
      for (uint32_t twist = 0; twist < 8; ++twist) {
        Writer w = Script(exchange_input::kTwist, 0, 0);
        Login(w, static_cast<uint8_t>(form | (kind << exchange_input::kKindShift)), 2);
        w.U8(twist).U8(0).U8(0x01);
        Save(exchange, w.bytes);
      }
    }
  }
  {
    Writer w;
    w.U8(exchange_input::kFrameworkCodes | exchange_input::kTraceOn).U8(3).U8(0).U8(0);
    Save(exchange, w.bytes);
    Writer r;
    r.U8(exchange_input::kFrameworkCodes).U8(0).U8(6).U8(0);
    Save(exchange, r.bytes);
  }
  const int exchange_seeds = g_count;

  // Text: UTF-16 of assorted strings after the 3-byte header, and UTF-8 forms.
  for (const char16_t* s : {u"Password", u"pässwörd", u"密码", u"\U0001F600", u"\xD800x\xDFFF"}) {
    Writer w;
    w.U8(40).U8(0).U8(3);
    for (const char16_t* p = s; *p != 0; ++p) {
      w.U16(*p);
    }
    Save(text, w.bytes);
  }
  for (const char* s : {"Password", "p\xC3\xA4ss", "\xE5\xAF\x86", "\xC0\x80x", "\xED\xA0\x80"}) {
    Writer w;
    w.U8(8).U8(0).U8(0x85);
    for (const char* p = s; *p != 0; ++p) {
      w.U8(static_cast<uint8_t>(*p));
    }
    Save(text, w.bytes);
  }
  std::printf("%d exchange seeds, %d text seeds in %s\n", exchange_seeds, g_count - exchange_seeds,
              argv[1]);
  return 0;
}
