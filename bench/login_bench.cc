// Whole logins through the real libveskar.so, with the framework and crypto-service stand-ins in
// this process (no I/O, tracing off), next to the floor: the same primitives called directly over
// OpenSSL's low-level MD4, MD5 and DES functions, and HMAC-MD5 built on MD5 as RFC 2104 says, for
// the same inputs; then both on 1, 2, 4 and 8 threads. Five paths:
//
//   ntlmv2_ext     NTLMv2 match with its session key, extended form:
//                  MD4(password) + HMAC(user||domain) + HMAC(challenge||blob) + HMAC(proof)
//   ntlmv1_pre     NTLMv1 match, pre-extended form:
//                  MD4(password) + 3 DES blocks + MD4(NT hash)
//   ntlm2_ext      NTLM2 session match, extended form:
//                  MD4(password) + MD5(challenges) + 3 DES blocks + MD4(NT hash)
//                  + HMAC(challenges)
//   wrong24_ext    wrong password, 24-byte NTLM2 session response, level 4, extended form, both
//                  passes and every check in each: per pass the candidate hash (MD4 or 2 DES
//                  blocks), the NTLM2 session and NTLMv1 responses (MD5 + 6 DES blocks) and the
//                  LMv2 proof (2 HMAC)
//   lm_pre         LM response matched in the LM pass, pre-extended form, level 2:
//                  MD4(password) + 3 DES + 2 HMAC (NT pass), 2 + 3 DES (LM pass) + MD4(LM hash)
//
// Every DES block counts its own key schedule: each block of a response is keyed by a different
// seven bytes of the hash. The floor starts from the password in the UTF-16 form the framework
// hands out. "floor + clears" is the floor preceded by the clears one login of the path makes
// (kClears below), through the method's own wipe. "bound" (Bound below) adds the rest of the work
// one login must do besides its computations, with the least crypto service behind the method's
// call sequence: what no plain code can take off the method. "bound-required" is the bound with
// only the clears the login's rules require (kRequiredClears below) in place of the tree's own.
//
//   bash scripts/bench.sh           # builds the bench preset, writes build/bench/bench-table.md
//   login_bench --table=FILE        # the benchmarks, then the table in FILE
//   login_bench --rounds=N          # N rounds of floor, floor + clears, bound, bound-required and
//                                   # method back to back (default 9), and 3N iterations of the
//                                   # thread rounds
//   login_bench --memory=N          # N logins over the five paths, peak RSS after N/100, N/10, N
//   login_bench --profile=method:PATH:N  # N logins of one path only, for callgrind or perf
//                                        # (floor:, floor+clears:, bound:, bound-required:PATH:N
//                                        # likewise)
#include <benchmark/benchmark.h>
#include <openssl/des.h>
#include <openssl/md4.h>
#include <openssl/md5.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "dsutil_api.h"
#include "framework.h"
#include "framework_api.h"
#include "method_library.h"
#include "min_kry.h"
#include "ntlm_client.h"
#include "records.h"
#include "report.h"
#include "wipe.h"

namespace {

using bench_report::LoadAverage;
using bench_report::Median;
using bench_report::Spread;
using framework::Session;
using ntlm_client::Bytes;
using ntlm_client::Form;
using ntlm_client::Kind;
using ntlm_client::Login;

constexpr const char* kDirectoryPassword = "Password";
constexpr int32_t kAuthenticated = 6;
constexpr int32_t kFailed = 1;

// ---------------------------------------------------------------------------------------------
// The paths.

struct Path {
  const char* name;
  const char* what;
  Form form;
  Kind kind;
  int32_t level;
  const char* client_password;
  int32_t status;  // the reply's status
  int fetches;     // password fetches: one per pass
};

const Path kPaths[] = {
    {"ntlmv2_ext", "NTLMv2 match + session key (extended)", Form::kExt, Kind::kNtlmV2, 3,
     "Password", kAuthenticated, 1},
    {"ntlmv1_pre", "NTLMv1 match (pre-extended)", Form::kPreExt, Kind::kNtlmV1, 2, "Password",
     kAuthenticated, 1},
    {"ntlm2_ext", "NTLM2 session match (extended)", Form::kExt, Kind::kNtlm2Session, 2, "Password",
     kAuthenticated, 1},
    {"wrong24_ext", "wrong password, 24 bytes, level 4, both passes", Form::kExt,
     Kind::kNtlm2Session, 4, "Passw0rd", kFailed, 2},
    {"lm_pre", "LM match in the LM pass (pre-extended)", Form::kPreExt, Kind::kLm, 2, "Password",
     kAuthenticated, 2},
};
constexpr int kPathCount = static_cast<int>(sizeof(kPaths) / sizeof(kPaths[0]));

Login LoginOf(const Path& p) {
  Login login;
  login.form = p.form;
  login.kind = p.kind;
  login.lm_compatibility_level = p.level;
  login.password = p.client_password;
  login.timestamp = 0x01D1C0DE12345678ull;
  return login;
}

// A session scripted for one path: the request record, the directory password, no tracing and
// no call recording.
void Script(Session& s, const Path& p) {
  s.message = ntlm_client::BuildRecord(LoginOf(p));
  framework::PasswordAnswer answer;
  answer.units = framework::UnitsFromUtf8(kDirectoryPassword);
  s.passwords = {answer};
  s.trace_enabled = false;
  s.record_calls = false;
}

// Check runs one login of `p` and tells whether the reply says what the path expects.
bool Check(const Path& p) {
  Session s;
  Script(s, p);
  if (Method().Run(s) != 0 || !s.reply.has_value() || s.password_fetches != p.fetches) {
    return false;
  }
  return ntlm_client::ReadReply(p.form, *s.reply).status == p.status;
}

// ---------------------------------------------------------------------------------------------
// The clears of one login.

// Clears of `bytes` bytes, `times` times.
struct ClearRun {
  size_t bytes;
  int times;
};

// The clears one login of each path makes, by size, as bench/memset_count.cc counts them over
// `--profile=method:PATH:N` (each secret buffer is zeroed when it is made and wiped when it goes):
//   3040  the record buffer, wiped before it is freed
//   1026  the fetch's UTF-16 buffer and the NT hash's UTF-16 work buffer
//    642  the verification's work area (the 512-byte password buffer, the candidate hash)
//    512, 513  the fetch's UTF-8 buffer; the LM hash's password buffer
//    236, 92  the HMAC-MD5 work area; an MD5 state
//    128  a crypto-service context's DES key schedule or MD4 state, at its release
//     24, 21, 16, 14, 8  a DES block's key and output; pwHash; digests; LM key material; blocks
// bench/memset_count.cc recounts them after a change to the method.
constexpr ClearRun kNtlmV2Clears[] = {{3040, 1}, {1026, 4}, {642, 2}, {512, 3},
                                      {236, 6},  {128, 1},  {21, 1}};
constexpr ClearRun kNtlmV1Clears[] = {{3040, 1}, {1026, 4}, {642, 2}, {512, 2},
                                      {128, 5},  {24, 6},   {21, 1},  {8, 3}};
constexpr ClearRun kNtlm2Clears[] = {{3040, 1}, {1026, 4}, {642, 2}, {512, 2}, {236, 2}, {128, 5},
                                     {92, 2},   {24, 6},   {21, 3},  {16, 2},  {8, 3}};
constexpr ClearRun kWrong24Clears[] = {{3040, 1}, {1026, 6}, {642, 2}, {513, 2}, {512, 6},
                                       {236, 8},  {128, 15}, {92, 4},  {24, 28}, {21, 10},
                                       {16, 4},   {14, 2},   {8, 16}};
constexpr ClearRun kLmClears[] = {{3040, 1}, {1026, 6}, {642, 2}, {513, 2}, {512, 5}, {236, 4},
                                  {128, 10}, {24, 16},  {21, 2},  {14, 2},  {8, 10}};
const std::span<const ClearRun> kClears[] = {kNtlmV2Clears, kNtlmV1Clears, kNtlm2Clears,
                                             kWrong24Clears, kLmClears};

// The clears the login's own rules require of each path, written out by hand from those rules,
// not counted: none of the wipes the tree adds for safety (the record buffer before it is freed,
// the work buffers again when they go, the crypto service's contexts and keys). By size:
//   1026  the NT hash's UTF-16 work buffer, zeroed before the conversion
//   1024, 512  each fetch's UTF-16 and UTF-8 buffers, zeroed before the framework call and
//         again before the fetch returns (two of each per fetch)
//    621  the verification's work buffers, zeroed when it starts (pwHash 21, passwordBuf 512,
//         v2Hash 16, hmacResponse 16, computedResponse 24, the session key buffer 32)
//    512  also: the password buffer cleared on exit, the LM hash's password buffer, the
//         upper-case scratch of each NTLMv2 hash
//    236  the HMAC context of the NTLM2 session key, freshly cleared
//     92  the MD5 context of the NTLM2 session response, cleared before use
//     21  the candidate hash at the start of each pass; pwHash cleared by the NT and the LM
//         hash; the MD4 of a hash's output; the key material of each extended-form 24-byte
//         response (NTLM2 session, NTLMv1)
//  14, 8  the LM hash's key material and DES output block
constexpr ClearRun kNtlmV2Required[] = {{1026, 1}, {1024, 2}, {621, 1}, {512, 4}, {21, 2}};
constexpr ClearRun kNtlmV1Required[] = {{1026, 1}, {1024, 2}, {621, 1}, {512, 3}, {21, 3}};
constexpr ClearRun kNtlm2Required[] = {{1026, 1}, {1024, 2}, {621, 1}, {512, 3},
                                       {236, 1},  {92, 1},   {21, 4}};
constexpr ClearRun kWrong24Required[] = {{1026, 1}, {1024, 4}, {621, 1}, {512, 8},
                                         {92, 2},   {21, 8},   {14, 1},  {8, 1}};
constexpr ClearRun kLmRequired[] = {{1026, 1}, {1024, 4}, {621, 1}, {512, 7},
                                    {21, 5},   {14, 1},   {8, 1}};
const std::span<const ClearRun> kRequiredClears[] = {kNtlmV2Required, kNtlmV1Required,
                                                     kNtlm2Required, kWrong24Required, kLmRequired};

// Clears makes the clears `runs` lists, each through SecureWipe over a buffer of the stack, as
// the method's are.
void Clears(std::span<const ClearRun> runs) {
  alignas(16) uint8_t area[VESKAR_RECORD_BUFFER_SIZE];
  for (const ClearRun& run : runs) {
    for (int i = 0; i < run.times; ++i) {
      SecureWipe(area, run.bytes);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The floor, over OpenSSL's low-level functions.

using Hash16 = std::array<uint8_t, 16>;

// With kBound, each MD4 and each DES block goes through the least crypto service (min_kry.cc)
// in the method's call sequence instead of straight to OpenSSL.
template <bool kBound>
void Md4(const uint8_t* data, size_t n, uint8_t* out) {
  if constexpr (kBound) {
    static constexpr uint8_t kOid[KRY_OID_LENGTH] = KRY_OID_MD4_INIT;
    static constexpr KRY_ALGORITHM kMd4 = {kOid, KRY_OID_LENGTH, nullptr, 0};
    KRY_HANDLE context = 0;
    uint32_t length = 16;
    (void)MinKry_CreateContext(0, &context);
    (void)MinKry_DigestInit(context, &kMd4);
    (void)MinKry_Digest(context, data, static_cast<uint32_t>(n), out, &length);
    (void)MinKry_DestroyContext(context);
  } else {
    MD4_CTX ctx;
    MD4_Init(&ctx);
    MD4_Update(&ctx, data, n);
    MD4_Final(out, &ctx);
  }
}

// One DES block keyed by seven bytes: key expansion with odd parity, schedule, encryption.
template <bool kBound>
void DesBlock(const uint8_t* key7, const uint8_t* in, uint8_t* out) {
  DES_cblock key;
  key[0] = key7[0];
  key[1] = static_cast<uint8_t>((key7[0] << 7) | (key7[1] >> 1));
  key[2] = static_cast<uint8_t>((key7[1] << 6) | (key7[2] >> 2));
  key[3] = static_cast<uint8_t>((key7[2] << 5) | (key7[3] >> 3));
  key[4] = static_cast<uint8_t>((key7[3] << 4) | (key7[4] >> 4));
  key[5] = static_cast<uint8_t>((key7[4] << 3) | (key7[5] >> 5));
  key[6] = static_cast<uint8_t>((key7[5] << 2) | (key7[6] >> 6));
  key[7] = static_cast<uint8_t>(key7[6] << 1);
  DES_set_odd_parity(&key);
  if constexpr (kBound) {
    static constexpr uint8_t kOid[KRY_OID_LENGTH] = KRY_OID_DES_ECB_INIT;
    static constexpr uint8_t kIv[KRY_DES_PARAMETERS_LENGTH] = {};
    static constexpr KRY_ALGORITHM kDes = {kOid, KRY_OID_LENGTH, kIv, KRY_DES_PARAMETERS_LENGTH};
    static constexpr uint32_t kBits = 56;
    static constexpr uint32_t kClass = KRY_CLASS_SECRET_KEY;
    static constexpr uint32_t kYes = 1;
    const KRY_ATTRIBUTE key_template[6] = {{KRY_ATTR_ALGORITHM, kOid, KRY_OID_LENGTH},
                                           {KRY_ATTR_KEY_BITS, &kBits, 4},
                                           {KRY_ATTR_KEY_VALUE, key, 8},
                                           {KRY_ATTR_CLASS, &kClass, 4},
                                           {KRY_ATTR_SENSITIVE, &kYes, 4},
                                           {KRY_ATTR_ENCRYPT, &kYes, 4}};
    KRY_HANDLE context = 0;
    KRY_HANDLE object = 0;
    uint8_t area[16];
    uint32_t length = sizeof area;
    (void)MinKry_CreateContext(0, &context);
    (void)MinKry_InjectKey(context, key_template, 6, &object);
    (void)MinKry_DataEncryptInit(context, &kDes, object);
    (void)MinKry_Encrypt(context, in, 8, area, &length);
    (void)MinKry_DestroyObject(context, object);
    (void)MinKry_DestroyContext(context);
    std::memcpy(out, area, 8);
  } else {
    DES_key_schedule schedule;
    DES_set_key_unchecked(&key, &schedule);
    DES_cblock block;
    std::memcpy(block, in, 8);
    DES_cblock result;
    DES_ecb_encrypt(&block, &result, &schedule, DES_ENCRYPT);
    std::memcpy(out, result, 8);
  }
}

// The three blocks of a 24-byte response under a 16-byte hash and five zeros.
template <bool kBound>
void DesL(const uint8_t* hash16, const uint8_t* value, uint8_t* out24) {
  uint8_t keys[21] = {};
  std::memcpy(keys, hash16, 16);
  for (int i = 0; i < 3; ++i) {
    DesBlock<kBound>(keys + 7 * i, value, out24 + 8 * i);
  }
}

// RFC 2104 HMAC-MD5 with a key of at most 64 bytes over two parts.
void HmacMd5(const uint8_t* key, size_t key_n, const uint8_t* a, size_t a_n, const uint8_t* b,
             size_t b_n, uint8_t* out) {
  uint8_t pad[64] = {};
  std::memcpy(pad, key, key_n);
  for (uint8_t& c : pad) {
    c ^= 0x36;
  }
  MD5_CTX inner;
  MD5_Init(&inner);
  MD5_Update(&inner, pad, 64);
  MD5_Update(&inner, a, a_n);
  if (b_n != 0) {
    MD5_Update(&inner, b, b_n);
  }
  uint8_t inner_digest[16];
  MD5_Final(inner_digest, &inner);
  for (uint8_t& c : pad) {
    c ^= 0x36 ^ 0x5C;
  }
  MD5_CTX outer;
  MD5_Init(&outer);
  MD5_Update(&outer, pad, 64);
  MD5_Update(&outer, inner_digest, 16);
  MD5_Final(out, &outer);
}

// The inputs of one path as the method sees them.
struct FloorInput {
  Bytes password_utf16;  // as the framework answers
  std::string password_utf8;
  Bytes user_utf16;
  Bytes domain_utf16;
  ntlm_client::Challenge server;
  ntlm_client::Challenge client;
  Bytes nt;  // the client's ntResponse
  // The bound's: the session the framework calls go to, and the trace checks one login makes.
  Session* session = nullptr;
  int trace_checks = 0;
  Bytes user_z;  // the names with their zero units, as the record holds them
  Bytes domain_z;
};

FloorInput FloorInputOf(const Path& p) {
  const Login login = LoginOf(p);
  FloorInput in;
  in.password_utf8 = kDirectoryPassword;
  in.password_utf16 = ntlm_client::Utf16Le(ntlm_client::Utf8ToUtf16(kDirectoryPassword));
  in.user_utf16 = ntlm_client::Utf16Le(login.user);
  in.domain_utf16 = ntlm_client::Utf16Le(login.domain);
  in.server = login.server_challenge;
  in.client = login.client_challenge;
  in.nt = ntlm_client::Responses(login).nt;
  in.user_z = in.user_utf16;
  in.user_z.insert(in.user_z.end(), {0, 0});
  in.domain_z = in.domain_utf16;
  in.domain_z.insert(in.domain_z.end(), {0, 0});
  return in;
}

// TraceChecksOf counts the trace checks (LGN_TraceEnabled) of one login of `p`: one per trace
// point the login passes, tracing off.
int TraceChecksOf(const Path& p) {
  Session s;
  Script(s, p);
  s.record_calls = true;
  (void)Method().Run(s);
  return static_cast<int>(std::count_if(
      s.calls.begin(), s.calls.end(),
      [](const framework::Call& c) { return c.kind == framework::CallKind::kTraceEnabled; }));
}

// BoundInputOf is the floor's input with the bound's session, scripted for `p`.
FloorInput BoundInputOf(const Path& p, Session& s) {
  FloorInput in = FloorInputOf(p);
  Script(s, p);
  in.session = &s;
  in.trace_checks = TraceChecksOf(p);
  return in;
}

// Utf16ToUtf8 writes the UTF-8 form of the zero-ended little-endian units at `in` (1- to 3-byte
// forms) and returns its length: the bound's conversion of a fetched password.
size_t Utf16ToUtf8(const uint8_t* in, uint8_t* out) {
  size_t n = 0;
  for (size_t i = 0;; i += 2) {
    const uint32_t u = in[i] | (in[i + 1] << 8);
    if (u == 0) {
      return n;
    }
    if (u < 0x80) {
      out[n++] = static_cast<uint8_t>(u);
    } else if (u < 0x800) {
      out[n++] = static_cast<uint8_t>(0xC0 | (u >> 6));
      out[n++] = static_cast<uint8_t>(0x80 | (u & 0x3F));
    } else {
      out[n++] = static_cast<uint8_t>(0xE0 | (u >> 12));
      out[n++] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
      out[n++] = static_cast<uint8_t>(0x80 | (u & 0x3F));
    }
  }
}

// Utf8ToUtf16 is the way back, up to the first zero byte, with a zero unit after the units.
void Utf8ToUtf16(const uint8_t* in, uint8_t* out) {
  size_t n = 0;
  for (size_t i = 0; in[i] != 0;) {
    uint32_t u = in[i];
    if (u < 0x80) {
      i += 1;
    } else if (u < 0xE0) {
      u = ((u & 0x1F) << 6) | (in[i + 1] & 0x3F);
      i += 2;
    } else {
      u = ((u & 0x0F) << 12) | ((in[i + 1] & 0x3F) << 6) | (in[i + 2] & 0x3F);
      i += 3;
    }
    out[n++] = static_cast<uint8_t>(u);
    out[n++] = static_cast<uint8_t>(u >> 8);
  }
  out[n] = 0;
  out[n + 1] = 0;
}

// FetchPassword is the bound's password retrieval: the framework's call into a UTF-16 buffer,
// then the UTF-8 form into the caller's buffer, zero-ended. The buffers' zero-fills are among
// the clears (Clears), so they are not made again here.
void FetchPassword(const FloorInput& in, uint8_t* utf8) {
  uint8_t units[2 * LGN_PASSWORD_UNITS + 2];
  uint32_t length = LGN_PASSWORD_UNITS;
  uint32_t flags = 0;
  uint32_t other = 0;
  int32_t grace = 0;
  (void)LGN_GetPassword(in.session->handle(), &length, units, &flags, &other, &grace);
  units[2 * length] = 0;
  units[2 * length + 1] = 0;
  uint8_t converted[512];
  const size_t n = Utf16ToUtf8(units, converted);
  std::memcpy(utf8, converted, n);
  utf8[n] = 0;
}

template <bool kBound>
Hash16 NtHashOf(const FloorInput& in) {
  Hash16 h;
  if constexpr (kBound) {
    uint8_t password[513];
    FetchPassword(in, password);
    uint8_t units[1026];
    Utf8ToUtf16(password, units);
    Md4<true>(units, 2 * DSunilen(units), h.data());
  } else {
    Md4<false>(in.password_utf16.data(), in.password_utf16.size(), h.data());
  }
  return h;
}

template <bool kBound>
Hash16 LmHashOf(const FloorInput& in) {
  static constexpr uint8_t kMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
  uint8_t key[14] = {};
  if constexpr (kBound) {
    uint8_t password[513];
    FetchPassword(in, password);
    for (size_t i = 0; i < 14 && password[i] != 0; ++i) {
      key[i] = static_cast<uint8_t>(std::toupper(password[i]));
    }
  } else {
    const size_t n = std::min<size_t>(in.password_utf8.size(), 14);
    for (size_t i = 0; i < n; ++i) {
      key[i] = static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(in.password_utf8[i])));
    }
  }
  Hash16 h;
  DesBlock<kBound>(key, kMagic, h.data());
  DesBlock<kBound>(key + 7, kMagic, h.data() + 8);
  return h;
}

template <bool kBound>
Hash16 V2HashOf(const FloorInput& in, const Hash16& hash) {
  // The bound's upper-case scratch comes from the heap, zero-filled, as the method's does.
  uint8_t stack_upper[64];
  uint8_t* upper = stack_upper;
  if constexpr (kBound) {
    upper = static_cast<uint8_t*>(std::malloc(512));  // its zero-fill is among the clears
  }
  const size_t n = in.user_utf16.size();
  for (size_t i = 0; i + 1 < n; i += 2) {
    const auto unit = static_cast<wint_t>(in.user_utf16[i] | (in.user_utf16[i + 1] << 8));
    const auto u = static_cast<uint16_t>(std::towupper(unit));
    upper[i] = static_cast<uint8_t>(u);
    upper[i + 1] = static_cast<uint8_t>(u >> 8);
  }
  Hash16 v2;
  HmacMd5(hash.data(), 16, upper, n, in.domain_utf16.data(), in.domain_utf16.size(), v2.data());
  if constexpr (kBound) {
    std::free(upper);
  }
  return v2;
}

// The floor of each path; each returns whether the response matched, which must agree with the
// method's reply.
template <bool kBound>
bool FloorNtlmV2(const FloorInput& in) {
  const Hash16 nt = NtHashOf<kBound>(in);
  const Hash16 v2 = V2HashOf<kBound>(in, nt);
  Hash16 proof;
  HmacMd5(v2.data(), 16, in.server.data(), 8, in.nt.data() + 16, in.nt.size() - 16, proof.data());
  const bool match = std::memcmp(proof.data(), in.nt.data(), 16) == 0;
  Hash16 key;
  HmacMd5(v2.data(), 16, proof.data(), 16, nullptr, 0, key.data());
  benchmark::DoNotOptimize(key);
  return match;
}

template <bool kBound>
bool FloorNtlmV1(const FloorInput& in) {
  const Hash16 nt = NtHashOf<kBound>(in);
  uint8_t response[24];
  DesL<kBound>(nt.data(), in.server.data(), response);
  const bool match = std::memcmp(response, in.nt.data(), 24) == 0;
  Hash16 key;
  Md4<kBound>(nt.data(), 16, key.data());
  benchmark::DoNotOptimize(key);
  return match;
}

template <bool kBound>
bool FloorNtlm2(const FloorInput& in) {
  const Hash16 nt = NtHashOf<kBound>(in);
  uint8_t challenges[16];
  std::memcpy(challenges, in.server.data(), 8);
  std::memcpy(challenges + 8, in.client.data(), 8);
  uint8_t digest[16];
  MD5(challenges, 16, digest);
  uint8_t response[24];
  DesL<kBound>(nt.data(), digest, response);
  const bool match = std::memcmp(response, in.nt.data(), 24) == 0;
  Hash16 base;
  Md4<kBound>(nt.data(), 16, base.data());
  Hash16 key;
  HmacMd5(base.data(), 16, challenges, 16, nullptr, 0, key.data());
  benchmark::DoNotOptimize(key);
  return match;
}

// Every check of one pass over a 24-byte response: NTLM2 session, NTLMv1, LMv2.
template <bool kBound>
bool AllChecks24(const FloorInput& in, const Hash16& hash, const uint8_t* digest) {
  uint8_t response[24];
  DesL<kBound>(hash.data(), digest, response);
  bool match = std::memcmp(response, in.nt.data(), 24) == 0;
  DesL<kBound>(hash.data(), in.server.data(), response);
  match = match || std::memcmp(response, in.nt.data(), 24) == 0;
  const Hash16 v2 = V2HashOf<kBound>(in, hash);
  Hash16 proof;
  HmacMd5(v2.data(), 16, in.server.data(), 8, in.nt.data() + 16, 8, proof.data());
  return match || std::memcmp(proof.data(), in.nt.data(), 16) == 0;
}

template <bool kBound>
bool FloorWrong24(const FloorInput& in) {
  uint8_t challenges[16];
  std::memcpy(challenges, in.server.data(), 8);
  std::memcpy(challenges + 8, in.client.data(), 8);
  uint8_t digest[16];
  MD5(challenges, 16, digest);  // the same in both passes: counted once
  const bool nt_match = AllChecks24<kBound>(in, NtHashOf<kBound>(in), digest);
  const bool lm_match = AllChecks24<kBound>(in, LmHashOf<kBound>(in), digest);
  return nt_match || lm_match;
}

template <bool kBound>
bool FloorLm(const FloorInput& in) {
  // NT pass: NTLMv1 and LMv2 both miss.
  const Hash16 nt = NtHashOf<kBound>(in);
  uint8_t response[24];
  DesL<kBound>(nt.data(), in.server.data(), response);
  bool match = std::memcmp(response, in.nt.data(), 24) == 0;
  const Hash16 v2 = V2HashOf<kBound>(in, nt);
  Hash16 proof;
  HmacMd5(v2.data(), 16, in.server.data(), 8, in.nt.data() + 16, 8, proof.data());
  match = match || std::memcmp(proof.data(), in.nt.data(), 16) == 0;
  // LM pass: the response matches; the key is the MD4 of the LM hash.
  const Hash16 lm = LmHashOf<kBound>(in);
  DesL<kBound>(lm.data(), in.server.data(), response);
  const bool lm_match = std::memcmp(response, in.nt.data(), 24) == 0;
  Hash16 key;
  Md4<kBound>(lm.data(), 16, key.data());
  benchmark::DoNotOptimize(key);
  return !match && lm_match;
}

using FloorFn = bool (*)(const FloorInput&);
const FloorFn kFloors[kPathCount] = {FloorNtlmV2<false>, FloorNtlmV1<false>, FloorNtlm2<false>,
                                     FloorWrong24<false>, FloorLm<false>};
const FloorFn kBoundWork[kPathCount] = {FloorNtlmV2<true>, FloorNtlmV1<true>, FloorNtlm2<true>,
                                        FloorWrong24<true>, FloorLm<true>};

// FloorWithClears is the floor of `path` preceded by the clears of its login.
bool FloorWithClears(int path, const FloorInput& in) {
  Clears(kClears[path]);
  return kFloors[path](in);
}

// Bound is the floor with all the work one login of `path` must do besides its computations:
// the clears, the record buffer, the framework's calls (begin, read, each password fetch with
// its conversions, a trace check per trace point, write, end), the names' lengths, the
// upper-case scratch of each NTLMv2 hash, and every MD4 and DES block through the least crypto
// service in the method's call sequence. What the method costs beyond it is its own. With
// `required_only`, the clears are only those the login's rules require (kRequiredClears).
bool Bound(int path, const FloorInput& in, bool required_only = false) {
  Session& s = *in.session;
  void* handle = s.handle();
  s.password_fetches = 0;
  Clears(required_only ? kRequiredClears[path] : kClears[path]);
  auto* record = static_cast<uint8_t*>(std::malloc(VESKAR_RECORD_BUFFER_SIZE));
  int32_t length = 0;
  if (record == nullptr || LGN_Begin(handle) != 0 || LGN_Read(handle, &length, record) != 0) {
    std::abort();  // the scripted session cannot fail
  }
  (void)DSunilen(in.user_z.data());
  (void)DSunilen(in.domain_z.data());
  const bool match = kBoundWork[path](in);
  for (int i = 0; i < in.trace_checks; ++i) {
    (void)LGN_TraceEnabled(handle);
  }
  (void)LGN_Write(handle, length, record);
  (void)LGN_End(handle, match ? 0 : -1, 0, 0);
  std::free(record);
  return match;
}

// ---------------------------------------------------------------------------------------------
// The benchmarks.

void BM_Method(benchmark::State& state, int path) {
  const Path& p = kPaths[path];
  Session s;
  Script(s, p);
  const auto& method = Method();
  for (auto _ : state) {
    s.password_fetches = 0;
    if (method.Run(s) != 0) {
      state.SkipWithError("the method returned nonzero");
      break;
    }
  }
  if (!s.reply.has_value() || ntlm_client::ReadReply(p.form, *s.reply).status != p.status) {
    state.SkipWithError("unexpected reply");
  }
  state.SetItemsProcessed(state.iterations());
}

// What a floor benchmark runs: the bare floor, the floor with the clears, the bound, or the bound
// with only the required clears.
enum class Floor { kBare, kWithClears, kBound, kBoundRequired };

// RunFloor runs one login of `path` as `which` says and returns whether it matched.
bool RunFloor(Floor which, int path, const FloorInput& in) {
  switch (which) {
    case Floor::kBare:
      return kFloors[path](in);
    case Floor::kWithClears:
      return FloorWithClears(path, in);
    case Floor::kBound:
      return Bound(path, in);
    case Floor::kBoundRequired:
      return Bound(path, in, true);
  }
  return false;
}

void BM_Floor(benchmark::State& state, int path, Floor which) {
  const Path& p = kPaths[path];
  Session session;
  const FloorInput in = BoundInputOf(p, session);
  const bool expected = p.status == kAuthenticated;
  for (auto _ : state) {
    if (RunFloor(which, path, in) != expected) {
      state.SkipWithError("the floor disagrees with the method");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------------------------------------
// Scaling: logins per second on 1, 2, 4 and 8 threads.

constexpr int kThreadCounts[] = {1, 2, 4, 8};
constexpr int kMaxThreads = 8;

// The CPUs this process may run on, in order (taskset narrows them).
std::vector<int> AllowedCpus() {
  std::vector<int> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) {
        out.push_back(c);
      }
    }
  }
  return out;
}

// Pool holds eight workers for one path, each with a session (or floor input) of its own and,
// when the process may use that many CPUs, pinned to a CPU of its own: a thread moved between
// CPUs mid-run measures the scheduler, not the code. A round wakes some of the workers, lets each
// warm up, then releases them at once; each runs the same number of logins and times itself, and
// the round's rate is the sum of the workers' rates.
class Pool {
 public:
  Pool(int path, bool method) : path_(path), method_(method) {
    const std::vector<int> cpus = AllowedCpus();
    for (int i = 0; i < kMaxThreads; ++i) {
      const int cpu = static_cast<size_t>(i) < cpus.size() ? cpus[static_cast<size_t>(i)] : -1;
      threads_.emplace_back([this, i, cpu] { Work(i, cpu); });
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    stop_.store(true);
    generation_.fetch_add(1);
    generation_.notify_all();
    for (std::thread& t : threads_) {
      t.join();
    }
  }

  // Round runs `logins` logins on each of workers first .. first+n-1 and returns their logins
  // per second together: the sum of each worker's own rate, as a server's threads add up.
  double Round(int first, int n, long logins) {
    logins_ = logins;
    first_.store(first);
    active_.store(n);
    ready_.store(0);
    done_.store(0);
    start_.store(false);
    generation_.fetch_add(1);
    generation_.notify_all();
    while (ready_.load() < n) {
      __builtin_ia32_pause();
    }
    start_.store(true, std::memory_order_release);
    for (int d = done_.load(); d < n; d = done_.load()) {
      done_.wait(d);
    }
    double rate = 0;
    for (int i = first; i < first + n; ++i) {
      rate += static_cast<double>(logins) / seconds_[i];
    }
    return rate;
  }

  bool failed() const { return failed_.load(); }

 private:
  void Work(int index, int cpu) {
    if (cpu >= 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
    const Path& p = kPaths[path_];
    Session s;
    Script(s, p);
    const FloorInput in = FloorInputOf(p);
    const bool expected = p.status == kAuthenticated;
    const auto& method = Method();
    uint64_t seen = 0;
    for (;;) {
      generation_.wait(seen);
      seen = generation_.load();
      if (stop_.load()) {
        return;
      }
      if (index < first_.load() || index >= first_.load() + active_.load()) {
        continue;
      }
      auto run = [&](long logins) {
        bool ok = true;
        for (long k = 0; k < logins; ++k) {
          if (method_) {
            s.password_fetches = 0;
            ok = method.Run(s) == 0 && ok;
          } else {
            ok = kFloors[path_](in) == expected && ok;
          }
        }
        if (!ok) {
          failed_.store(true);
        }
      };
      // A CPU that was idle starts slowly (its caches cold, and under a hypervisor often its
      // clock too): a fifth of a round, untimed, brings it up to speed first.
      run(logins_ / 5);
      ready_.fetch_add(1);
      while (!start_.load(std::memory_order_acquire)) {
        __builtin_ia32_pause();
      }
      const auto t0 = std::chrono::steady_clock::now();
      run(logins_);
      seconds_[index] =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (done_.fetch_add(1) + 1 == active_.load()) {
        done_.notify_one();
      }
    }
  }

  const int path_;
  const bool method_;
  long logins_ = 0;
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> first_{0};
  std::atomic<int> active_{0};
  std::atomic<int> ready_{0};
  std::atomic<int> done_{0};
  std::atomic<bool> start_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  double seconds_[kMaxThreads] = {};  // each worker's time in the last round
  std::vector<std::thread> threads_;
};

// CounterName names a thread figure, e.g. "logins/s 4". Built with snprintf: GCC 12 reports a
// bogus -Wrestrict for a string literal + std::to_string at -O3 on 32-bit x86.
std::string CounterName(const char* what, int threads) {
  char name[32];
  (void)std::snprintf(name, sizeof name, "%s %d", what, threads);
  return name;
}

// The CPUs of a virtual machine need not be equally fast (their host's cores may be busy with
// other guests), and their speeds change from one second to the next. So one iteration first
// runs a round on each worker alone, then rounds on 2, 4 and 8 workers together, and the
// efficiency of N threads is their rate over the sum of the same N CPUs' rates alone, in the same
// iteration. Counters (medians over the iterations):
//   "logins/s N"    the rate of N threads (for 1: the mean of the CPUs alone)
//   "efficiency N"  that efficiency
//   "vs fastest"    8 threads over 8 times the fastest CPU alone
void BM_Scaling(benchmark::State& state, int path, bool method) {
  Pool pool(path, method);
  // About 5 ms of logins per worker and round.
  const double calibration = pool.Round(0, 1, 200);
  const long logins = std::max(100L, static_cast<long>(0.005 * calibration));
  std::map<int, std::vector<double>> rates;
  std::map<int, std::vector<double>> efficiencies;
  std::vector<double> vs_fastest;
  for (auto _ : state) {
    double seconds = 0;
    double alone[kMaxThreads];
    for (int i = 0; i < kMaxThreads; ++i) {
      alone[i] = pool.Round(i, 1, logins);
      seconds += static_cast<double>(logins) / alone[i];
    }
    double sum = 0;
    for (double r : alone) {
      sum += r;
    }
    rates[1].push_back(sum / kMaxThreads);
    for (int n : kThreadCounts) {
      if (n == 1) {
        continue;
      }
      const double rate = pool.Round(0, n, logins);
      seconds += static_cast<double>(n * logins) / rate;
      double same_cpus = 0;
      for (int i = 0; i < n; ++i) {
        same_cpus += alone[i];
      }
      rates[n].push_back(rate);
      efficiencies[n].push_back(rate / same_cpus);
      if (n == kMaxThreads) {
        vs_fastest.push_back(rate / (kMaxThreads * *std::max_element(alone, alone + kMaxThreads)));
      }
    }
    state.SetIterationTime(seconds);
  }
  if (pool.failed()) {
    state.SkipWithError("a login gave an unexpected result");
  }
  for (int n : kThreadCounts) {
    state.counters[CounterName("logins/s", n)] = Median(rates[n]);
    if (n != 1) {
      state.counters[CounterName("efficiency", n)] = Median(efficiencies[n]);
    }
  }
  state.counters["vs fastest"] = Median(vs_fastest);
}

// The machine is shared and its timings noisy, so floor, floor + clears, bound, bound with only
// the required clears and method are measured back to back in each of `rounds` short rounds, and
// ratios are taken within a round; the thread counts follow.
void Register(int rounds) {
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < kPathCount; ++i) {
      const std::string name = kPaths[i].name;
      benchmark::RegisterBenchmark(("floor/" + name).c_str(), BM_Floor, i, Floor::kBare)
          ->MinTime(0.05);
      benchmark::RegisterBenchmark(("floor+clears/" + name).c_str(), BM_Floor, i,
                                   Floor::kWithClears)
          ->MinTime(0.05);
      benchmark::RegisterBenchmark(("bound/" + name).c_str(), BM_Floor, i, Floor::kBound)
          ->MinTime(0.05);
      benchmark::RegisterBenchmark(("bound-required/" + name).c_str(), BM_Floor, i,
                                   Floor::kBoundRequired)
          ->MinTime(0.05);
      benchmark::RegisterBenchmark(("method/" + name).c_str(), BM_Method, i)->MinTime(0.05);
    }
  }
  for (int i = 0; i < kPathCount; ++i) {
    const std::string name = kPaths[i].name;
    for (bool method : {true, false}) {
      // The floor on the same threads too: how far this machine itself scales pure computation.
      benchmark::RegisterBenchmark(((method ? "scaling/method/" : "scaling/floor/") + name).c_str(),
                                   BM_Scaling, i, method)
          ->Iterations(3 * rounds)
          ->UseManualTime();
    }
  }
}

// Collects every round of every benchmark and the thread figures while the console shows them.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) {
        if (r.error_occurred) {
          errors_.push_back(r.benchmark_name() + ": " + r.error_message);
        }
        continue;
      }
      const std::string key = r.run_name.function_name;
      if (key.rfind("scaling/", 0) == 0) {
        // "scaling/method/PATH" and "scaling/floor/PATH" give the thread figures of
        // "method/PATH" and "floor/PATH".
        std::map<std::string, double>& counters = scaling_[key.substr(8)];
        for (const auto& [name, counter] : r.counters) {
          counters[name] = counter.value;
        }
      } else {
        ns_[key].push_back(r.cpu_accumulated_time * 1e9 / static_cast<double>(r.iterations));
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The CPU time per login on one thread of each round, by benchmark ("method/PATH",
  // "floor/PATH", "floor+clears/PATH", "bound/PATH"), rounds in order.
  const std::map<std::string, std::vector<double>>& ns() const { return ns_; }
  // The thread figures (BM_Scaling's counters), by the same names.
  const std::map<std::string, std::map<std::string, double>>& scaling() const { return scaling_; }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  std::map<std::string, std::vector<double>> ns_;
  std::map<std::string, std::map<std::string, double>> scaling_;
  std::vector<std::string> errors_;
};

// RoundRatios divides round by round: the two benchmarks of a round ran back to back.
std::vector<double> RoundRatios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    out.push_back(a[i] / b[i]);
  }
  return out;
}

std::string Table(const TableReporter& reporter, const std::string& load_before) {
  const unsigned cores = std::thread::hardware_concurrency();
  char line[1024];
  std::string out;
  const std::time_t now = std::time(nullptr);
  char date[64];
  (void)std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  const auto& ns = reporter.ns();
  const auto rounds = ns.empty() ? 0 : ns.begin()->second.size();
  (void)std::snprintf(
      line, sizeof line,
      "Logins through libveskar.so, %s, %u cores%s, %zu rounds; load average "
      "(1, 5, 15 min) %s before, %s after\n\n",
      date, cores, cores < 8 ? " (fewer than 8: the 8-thread figures are not a scaling test)" : "",
      rounds, load_before.c_str(), LoadAverage().c_str());
  out += line;
  out +=
      "| path | method ns/login | floor ns/login | floor + clears ns/login | bound ns/login | "
      "method/floor | (floor + clears)/floor | bound/floor | bound with only the required "
      "clears/floor | method/bound |\n";
  out += "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  const std::vector<double> none;
  auto rounds_of = [&](const std::string& key) -> const std::vector<double>& {
    const auto it = ns.find(key);
    return it == ns.end() ? none : it->second;
  };
  auto median = [](std::vector<double> v) { return Median(std::move(v)); };
  for (const Path& p : kPaths) {
    const std::string name = p.name;
    const auto& m = rounds_of("method/" + name);
    const auto& f = rounds_of("floor/" + name);
    const auto& fc = rounds_of("floor+clears/" + name);
    const auto& b = rounds_of("bound/" + name);
    const auto& br = rounds_of("bound-required/" + name);
    (void)std::snprintf(
        line, sizeof line, "| %s | %.0f | %.0f | %.0f | %.0f | %s | %s | %s | %s | %s |\n", p.name,
        median(m), median(f), median(fc), median(b), Spread(RoundRatios(m, f)).c_str(),
        Spread(RoundRatios(fc, f)).c_str(), Spread(RoundRatios(b, f)).c_str(),
        Spread(RoundRatios(br, f)).c_str(), Spread(RoundRatios(m, b)).c_str());
    out += line;
  }
  out +=
      "\nns/login: CPU time of one login on one thread, the median over the rounds. Each round "
      "runs, path by path, the floor, the floor + clears, the bound, the bound with only the "
      "required clears and the method back to back; a "
      "ratio is taken within each round, and the table gives its median [lowest-highest] over the "
      "rounds. Floor: the path's computations straight over OpenSSL. Floor + clears: the floor "
      "preceded by the clears one login of the path makes (every secret buffer zeroed when made "
      "and wiped when it goes, the record buffer wiped before it is freed), through the method's "
      "own wipe. Bound: floor + clears + everything else one login must do besides its "
      "computations: the record buffer, the framework's calls (begin, read, each password fetch "
      "with its two conversions, a trace check per trace point, write, end), the names' lengths, "
      "the upper-case scratch of each NTLMv2 hash, and each MD4 digest and DES block through the "
      "least crypto service (bench/min_kry.cc) in the method's call sequence. Bound with only the "
      "required clears: the same, with only the clears the login's rules themselves require "
      "(kRequiredClears in login_bench.cc), none of the tree's additional safety wipes (the record "
      "buffer before it is freed, the work buffers again when they go, the crypto service's "
      "contexts and keys). method/bound is what the method and its stand-ins cost beyond the "
      "bound.\n\n";
  out +=
      "| path | logins/s 1 thread | 2 threads | 4 threads | 8 threads | 8-thread efficiency | "
      "floor's 8-thread efficiency | 8 threads / 8 x fastest CPU: method, floor |\n";
  out += "|---|---:|---:|---:|---:|---:|---:|---:|\n";
  auto counter = [&](const std::string& key, const std::string& name) {
    const auto c = reporter.scaling().find(key);
    if (c == reporter.scaling().end()) {
      return 0.0;
    }
    const auto v = c->second.find(name);
    return v == c->second.end() ? 0.0 : v->second;
  };
  for (const Path& p : kPaths) {
    const std::string method_key = std::string("method/") + p.name;
    const std::string floor_key = std::string("floor/") + p.name;
    auto rate = [&](int n) { return counter(method_key, CounterName("logins/s", n)); };
    auto efficiency = [&](int n) { return counter(method_key, CounterName("efficiency", n)); };
    if (rate(1) == 0 || counter(floor_key, "logins/s 1") == 0) {
      (void)std::snprintf(line, sizeof line, "| %s | (not run) |||||||\n", p.name);
      out += line;
      continue;
    }
    (void)std::snprintf(line, sizeof line,
                        "| %s | %.0f | %.0f (%.2f) | %.0f (%.2f) | %.0f (%.2f) | %.2f | %.2f | "
                        "%.2f, %.2f |\n",
                        p.name, rate(1), rate(2), efficiency(2), rate(4), efficiency(4), rate(8),
                        efficiency(8), efficiency(8), counter(floor_key, "efficiency 8"),
                        counter(method_key, "vs fastest"), counter(floor_key, "vs fastest"));
    out += line;
  }
  out +=
      "\nThreads: each pinned to a CPU of its own and warmed up before it is timed; a rate is the "
      "sum of each thread's own logins per second (wall clock). Each iteration runs every CPU "
      "alone, then 2, 4 and 8 of them together; the figures are medians over the iterations. "
      "logins/s 1 thread: the mean of the CPUs alone. Efficiency (in brackets): N threads over "
      "the same N CPUs' rates alone, so that CPUs of unequal speed (a virtual machine's host cores "
      "shared with other guests) do not count as lost scaling; the last column compares with 8 "
      "times the fastest CPU instead. The floor's figures show how far the machine itself scales "
      "the same computation.\n\n";
  for (const Path& p : kPaths) {
    (void)std::snprintf(line, sizeof line, "- %s: %s\n", p.name, p.what);
    out += line;
  }
  for (const std::string& e : reporter.errors()) {
    out += "- ERROR " + e + "\n";
  }
  return out;
}

long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Memory runs `total` logins, the five paths in turn, and prints the peak resident set after a
// hundredth, a tenth and all of them.
int Memory(long total) {
  Session sessions[kPathCount];
  for (int i = 0; i < kPathCount; ++i) {
    Script(sessions[i], kPaths[i]);
  }
  const auto& method = Method();
  long done = 0;
  (void)std::printf("| logins | peak RSS (KiB) |\n|---:|---:|\n");
  for (long mark : {total / 100, total / 10, total}) {
    for (; done < mark; ++done) {
      Session& s = sessions[done % kPathCount];
      s.password_fetches = 0;
      if (method.Run(s) != 0) {
        (void)std::fprintf(stderr, "login %ld failed\n", done);
        return 1;
      }
    }
    (void)std::printf("| %ld | %ld |\n", mark, PeakRssKiB());
  }
  return 0;
}

// Profile runs `n` logins of one path through the method or its floor, for an instruction
// counter such as callgrind: `which` is "method", "floor", "floor+clears", "bound" or
// "bound-required".
int Profile(const std::string& which, const std::string& name, long n) {
  for (int i = 0; i < kPathCount; ++i) {
    if (name != kPaths[i].name) {
      continue;
    }
    if (which == "floor" || which == "floor+clears" || which == "bound" ||
        which == "bound-required") {
      Session session;
      const FloorInput in = BoundInputOf(kPaths[i], session);
      const Floor floor = which == "floor"            ? Floor::kBare
                          : which == "floor+clears"   ? Floor::kWithClears
                          : which == "bound-required" ? Floor::kBoundRequired
                                                      : Floor::kBound;
      for (long k = 0; k < n; ++k) {
        benchmark::DoNotOptimize(RunFloor(floor, i, in));
      }
      return 0;
    }
    Session s;
    Script(s, kPaths[i]);
    const auto& method = Method();
    for (long k = 0; k < n; ++k) {
      s.password_fetches = 0;
      if (method.Run(s) != 0) {
        return 1;
      }
    }
    return 0;
  }
  (void)std::fprintf(stderr, "no path %s\n", name.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string table_path;
  int rounds = 9;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--table=", 0) == 0) {
      table_path = a.substr(8);
    } else if (a.rfind("--memory=", 0) == 0) {
      return Memory(std::atol(a.c_str() + 9));
    } else if (a.rfind("--profile=", 0) == 0) {
      // --profile=method:PATH:N or --profile=floor:PATH:N
      const std::string what = a.substr(10);
      const size_t c1 = what.find(':');
      const size_t c2 = what.find(':', c1 + 1);
      if (c1 == std::string::npos || c2 == std::string::npos) {
        (void)std::fprintf(stderr,
                           "--profile=method|floor|floor+clears|bound|bound-required:PATH:N\n");
        return 2;
      }
      return Profile(what.substr(0, c1), what.substr(c1 + 1, c2 - c1 - 1),
                     std::atol(what.c_str() + c2 + 1));
    } else if (a.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::atoi(a.c_str() + 9));
    } else {
      rest.push_back(argv[i]);
    }
  }
  for (const Path& p : kPaths) {
    if (!Check(p)) {
      (void)std::fprintf(stderr, "%s: the method's reply is not the expected one\n", p.name);
      return 1;
    }
    Session session;
    const FloorInput in = BoundInputOf(p, session);
    const bool expected = p.status == kAuthenticated;
    if (kFloors[&p - kPaths](in) != expected ||
        Bound(static_cast<int>(&p - kPaths), in) != expected ||
        session.password_fetches != p.fetches || !session.reply.has_value()) {
      (void)std::fprintf(stderr, "%s: the floor or bound disagrees with the expected outcome\n",
                         p.name);
      return 1;
    }
  }
  const std::string load_before = LoadAverage();
  Register(rounds);
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const std::string table = Table(reporter, load_before);
  (void)std::fputs(table.c_str(), stdout);
  if (!table_path.empty()) {
    FILE* f = std::fopen(table_path.c_str(), "w");
    if (f == nullptr) {
      std::perror(table_path.c_str());
      return 1;
    }
    (void)std::fputs(table.c_str(), f);
    (void)std::fclose(f);
  }
  return reporter.errors().empty() ? 0 : 1;
}
