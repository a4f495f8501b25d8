// The crypto-service stand-in on its own: DES and MD4 against published vectors, validation of
// templates, descriptors and lengths, handle rules across threads and releases, and the test
// controls the method's tests rely on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "crypto_service_api.h"
#include "kry_testing.h"
#include "support/bytes.h"

namespace {

using kry_testing::Op;
using testing_support::Hex;
using testing_support::Unhex;

const uint8_t kDesOid[KRY_OID_LENGTH] = KRY_OID_DES_ECB_INIT;
const uint8_t kMd4Oid[KRY_OID_LENGTH] = KRY_OID_MD4_INIT;
const uint8_t kZeroIv[8] = {};
const KRY_ALGORITHM kDes = {kDesOid, KRY_OID_LENGTH, kZeroIv, 8};
const KRY_ALGORITHM kMd4 = {kMd4Oid, KRY_OID_LENGTH, nullptr, 0};
// Templates store the address of a value, not the value, so these constants sit at namespace
// scope, where they outlive every template.
const uint32_t k56 = 56;
const uint32_t kSecret = KRY_CLASS_SECRET_KEY;
const uint32_t kOne = 1;

// A valid DES key template around `key`; tests spoil one attribute at a time.
struct Template {
  // Keeps the key pointer without copying, so the 8 key bytes must live as long as the template is
  // used. The bytes need odd parity, or the injection is refused.
  explicit Template(const uint8_t* key)
      : a{{KRY_ATTR_ALGORITHM, kDesOid, KRY_OID_LENGTH},
          {KRY_ATTR_KEY_BITS, &k56, 4},
          {KRY_ATTR_KEY_VALUE, key, 8},
          {KRY_ATTR_CLASS, &kSecret, 4},
          {KRY_ATTR_SENSITIVE, &kOne, 4},
          {KRY_ATTR_ENCRYPT, &kOne, 4}} {}
  // Tests change entries by position: 0 algorithm, 1 key bits, 2 key value, 3 class, 4 sensitive,
  // 5 encrypt. Reordering the initialiser would make them spoil the wrong attribute.
  KRY_ATTRIBUTE a[6];
};

// Checks after each test that nothing stayed live, so a test must release its contexts even when
// it is about refusals. Key objects go with their context.
class KryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(kry_testing::LiveContexts(), 0);
    EXPECT_EQ(kry_testing::LiveKeyObjects(), 0);
  }
  kry_testing::ScopedReset reset_;
};

// EncryptBlock runs the whole sequence of one DES block with an 8-byte key.
int32_t EncryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out, uint32_t* out_len) {
  KRY_HANDLE ctx = 0;
  KRY_HANDLE obj = 0;
  // Nothing has been acquired if this fails, so the early return has nothing to release; from here
  // on the context is destroyed on every path.
  int32_t rc = KRY_CreateContext(0, &ctx);
  if (rc != 0) {
    return rc;
  }
  Template t(key);
  rc = KRY_InjectKey(ctx, t.a, 6, &obj);
  if (rc == 0) {
    rc = KRY_DataEncryptInit(ctx, &kDes, obj);
    if (rc == 0) {
      rc = KRY_Encrypt(ctx, in, 8, out, out_len);
    }
    // The key is released before its context, because destroying the context would make this
    // handle stale. Release results go to EXPECT and not into rc, so the caller still gets the
    // code of the step that failed.
    EXPECT_EQ(KRY_DestroyObject(ctx, obj), 0);
  }
  EXPECT_EQ(KRY_DestroyContext(ctx), 0);
  return rc;
}

// Hashes data in one call. out_len goes in as the room at out and comes back as the length
// reported. Empty data is fine, though its pointer may then be null, because the length is 0.
int32_t Md4(const std::vector<uint8_t>& data, uint8_t* out, uint32_t* out_len) {
  KRY_HANDLE ctx = 0;
  int32_t rc = KRY_CreateContext(0, &ctx);
  if (rc != 0) {
    return rc;
  }
  rc = KRY_DigestInit(ctx, &kMd4);
  if (rc == 0) {
    rc = KRY_Digest(ctx, data.data(), static_cast<uint32_t>(data.size()), out, out_len);
  }
  EXPECT_EQ(KRY_DestroyContext(ctx), 0);
  return rc;
}

// Key, plaintext and ciphertext as hex text, 16 digits for each 8-byte value.
struct DesCase {
  const char* name;
  const char* key;
  const char* plain;
  const char* cipher;
};
// Published DES vectors: the classic "Now is t" block (FIPS 81 appendix B), the worked example
// with key 133457799BBCDFF1, and two NBS/NIST SP 800-17 variable-plaintext/variable-key entries.
constexpr DesCase kDesCases[] = {
    {"now_is_t", "0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
    {"worked_example", "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
    {"variable_plaintext", "0101010101010101", "95f8a5e5dd31d900", "8000000000000000"},
    {"variable_key", "8001010101010101", "0000000000000000", "95a8d72813daa94d"},
};

TEST_F(KryTest, DesMatchesPublishedVectorsAndReportsEightBytes) {
  for (const DesCase& c : kDesCases) {
    SCOPED_TRACE(c.name);
    auto key = Unhex(c.key);
    auto plain = Unhex(c.plain);
    // Twice the block size, so the second half can show that exactly 8 bytes were written even
    // though 16 were offered.
    std::vector<uint8_t> out(16, 0xAB);
    uint32_t out_len = 16;
    ASSERT_EQ(EncryptBlock(key.data(), plain.data(), out.data(), &out_len), 0);
    EXPECT_EQ(out_len, 8u);
    EXPECT_EQ(Hex(std::span(out).first(8)), c.cipher);
    EXPECT_EQ(Hex(std::span(out).subspan(8)), "abababababababab");
  }
}

TEST_F(KryTest, Md4MatchesRfc1320) {
  struct {
    const char* in;
    const char* digest;
  } const cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The length comes from strlen, so the terminating zero is not hashed and the first case
    // really is empty.
    std::vector<uint8_t> data(c.in, c.in + std::strlen(c.in));
    uint8_t out[16];
    uint32_t out_len = 16;
    ASSERT_EQ(Md4(data, out, &out_len), 0);
    EXPECT_EQ(out_len, 16u);
    EXPECT_EQ(Hex(out), c.digest);
  }
}

TEST_F(KryTest, RefusesEveryBadKeyTemplate) {
  const auto key = Unhex("0123456789abcdef");
  // Differs from key in its first byte: 0x01 has one bit set, which is odd parity, while 0x00 has
  // none, which is even.
  const auto no_parity = Unhex("0023456789abcdef");
  // A well-formed identifier of the right length but for MD4, so the refusal is about the
  // algorithm and not the size.
  const uint8_t bad_oid[KRY_OID_LENGTH] = KRY_OID_MD4_INIT;
  const uint32_t k64 = 64;
  const uint32_t kTwo = 2;
  const uint32_t kPublic = 3;
  // Each case overwrites the attribute at index and leaves the other five valid, so the refusal
  // can be put down to that one change. The duplicate case puts a second "sensitive" where
  // "encrypt" was, so the count is still six while one attribute is missing.
  struct Case {
    const char* name;
    int index;
    KRY_ATTRIBUTE replacement;
  } const cases[] = {
      {"wrong_algorithm", 0, {KRY_ATTR_ALGORITHM, bad_oid, KRY_OID_LENGTH}},
      {"short_algorithm", 0, {KRY_ATTR_ALGORITHM, kDesOid, KRY_OID_LENGTH - 1}},
      {"64_key_bits", 1, {KRY_ATTR_KEY_BITS, &k64, 4}},
      {"key_bits_not_u32", 1, {KRY_ATTR_KEY_BITS, &k56, 2}},
      {"seven_key_bytes", 2, {KRY_ATTR_KEY_VALUE, key.data(), 7}},
      {"no_key_bytes", 2, {KRY_ATTR_KEY_VALUE, nullptr, 8}},
      {"even_parity_byte", 2, {KRY_ATTR_KEY_VALUE, no_parity.data(), 8}},
      {"not_secret_class", 3, {KRY_ATTR_CLASS, &kPublic, 4}},
      {"sensitive_not_boolean", 4, {KRY_ATTR_SENSITIVE, &kTwo, 4}},
      {"encrypt_not_boolean", 5, {KRY_ATTR_ENCRYPT, &kTwo, 4}},
      {"duplicate_attribute", 5, {KRY_ATTR_SENSITIVE, &kOne, 4}},
      {"unknown_attribute", 5, {0x0200, &kOne, 4}},
      {"type_just_below_the_first", 0, {KRY_ATTR_ALGORITHM - 1, kDesOid, KRY_OID_LENGTH}},
      {"type_just_above_the_last", 5, {KRY_ATTR_ENCRYPT + 1, &kOne, 4}},
  };
  KRY_HANDLE ctx = 0;
  ASSERT_EQ(KRY_CreateContext(0, &ctx), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that the previous replacement does not carry over.
    Template t(key.data());
    t.a[c.index] = c.replacement;
    // A recognisable value that must survive, which shows that a refused injection does not write
    // the handle.
    KRY_HANDLE obj = 0x5555;
    EXPECT_EQ(KRY_InjectKey(ctx, t.a, 6, &obj), KRY_ERR_BAD_TEMPLATE);
    EXPECT_EQ(obj, 0x5555u);
  }
  Template t(key.data());
  KRY_HANDLE obj = 0;
  // Five valid attributes with the last one missing are a bad template, whereas the null pointers
  // below are bad arguments.
  EXPECT_EQ(KRY_InjectKey(ctx, t.a, 5, &obj), KRY_ERR_BAD_TEMPLATE);
  EXPECT_EQ(KRY_InjectKey(ctx, nullptr, 6, &obj), KRY_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KRY_InjectKey(ctx, t.a, 6, nullptr), KRY_ERR_BAD_ARGUMENT);
  EXPECT_EQ(kry_testing::LiveKeyObjects(), 0);
  EXPECT_EQ(KRY_DestroyContext(ctx), 0);
}

// The six attributes may come in any order: each order keys the same DES ("Now is t", FIPS 81).
TEST_F(KryTest, AcceptsTheSixAttributesInAnyOrder) {
  const auto key = Unhex("0123456789abcdef");
  const auto plain = Unhex("4e6f772069732074");
  // Each row lists which usual attribute goes into each place: {5, 4, 3, 2, 1, 0} is the exact
  // reverse. The rows start with 5, 2 and 1, so the first number is enough to name the row in the
  // trace.
  const int orders[][6] = {{5, 4, 3, 2, 1, 0}, {2, 0, 5, 1, 4, 3}, {1, 2, 3, 4, 5, 0}};
  for (const auto& order : orders) {
    SCOPED_TRACE(order[0]);
    const Template usual(key.data());
    KRY_ATTRIBUTE shuffled[6];
    for (int i = 0; i < 6; ++i) {
      shuffled[i] = usual.a[order[i]];
    }
    KRY_HANDLE ctx = 0;
    KRY_HANDLE obj = 0;
    ASSERT_EQ(KRY_CreateContext(0, &ctx), 0);
    ASSERT_EQ(KRY_InjectKey(ctx, shuffled, 6, &obj), 0);
    ASSERT_EQ(KRY_DataEncryptInit(ctx, &kDes, obj), 0);
    uint8_t out[8];
    uint32_t out_len = sizeof out;
    ASSERT_EQ(KRY_Encrypt(ctx, plain.data(), 8, out, &out_len), 0);
    EXPECT_EQ(Hex(out), "3fa40e8a984d4815");
    EXPECT_EQ(KRY_DestroyObject(ctx, obj), 0);
    EXPECT_EQ(KRY_DestroyContext(ctx), 0);
  }
}

TEST_F(KryTest, RefusesBadDescriptorsLengthsAndOrder) {
  const auto key = Unhex("0123456789abcdef");
  // One non-zero byte is enough: DES is accepted here just with an 8-byte vector of zeros, so a
  // set, short or absent vector is refused.
  const uint8_t iv_set[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  const KRY_ALGORITHM des_with_iv = {kDesOid, KRY_OID_LENGTH, iv_set, 8};
  const KRY_ALGORITHM des_short_iv = {kDesOid, KRY_OID_LENGTH, kZeroIv, 7};
  const KRY_ALGORITHM des_no_iv = {kDesOid, KRY_OID_LENGTH, nullptr, 0};
  const KRY_ALGORITHM md4_with_parameters = {kMd4Oid, KRY_OID_LENGTH, kZeroIv, 8};
  KRY_HANDLE ctx = 0;
  KRY_HANDLE obj = 0;
  ASSERT_EQ(KRY_CreateContext(0, &ctx), 0);
  Template t(key.data());
  ASSERT_EQ(KRY_InjectKey(ctx, t.a, 6, &obj), 0);
  uint8_t in[16] = {};
  uint8_t out[16];
  std::memset(out, 0xAB, sizeof(out));
  uint32_t out_len = 16;

  // The key exists, but no encryption has been initialised on this context yet.
  EXPECT_EQ(KRY_Encrypt(ctx, in, 8, out, &out_len), KRY_ERR_NOT_INITIALIZED);
  EXPECT_EQ(KRY_DataEncryptInit(ctx, &des_with_iv, obj), KRY_ERR_BAD_ALGORITHM);
  EXPECT_EQ(KRY_DataEncryptInit(ctx, &des_short_iv, obj), KRY_ERR_BAD_ALGORITHM);
  EXPECT_EQ(KRY_DataEncryptInit(ctx, &des_no_iv, obj), KRY_ERR_BAD_ALGORITHM);
  EXPECT_EQ(KRY_DataEncryptInit(ctx, &kMd4, obj), KRY_ERR_BAD_ALGORITHM);
  EXPECT_EQ(KRY_DataEncryptInit(ctx, nullptr, obj), KRY_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KRY_DigestInit(ctx, &kDes), KRY_ERR_BAD_ALGORITHM);
  EXPECT_EQ(KRY_DigestInit(ctx, &md4_with_parameters), KRY_ERR_BAD_ALGORITHM);

  ASSERT_EQ(KRY_DataEncryptInit(ctx, &kDes, obj), 0);
  // DES takes exactly one 8-byte block a call, so two blocks at once are refused.
  EXPECT_EQ(KRY_Encrypt(ctx, in, 16, out, &out_len), KRY_ERR_BAD_ARGUMENT);
  // One byte too little. The call writes the needed length back and leaves the output alone, and
  // the initialisation survives: the retry with 8 below succeeds without a new one.
  out_len = 7;
  EXPECT_EQ(KRY_Encrypt(ctx, in, 8, out, &out_len), KRY_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(out_len, 8u);  // the length needed
  EXPECT_EQ(Hex(out), "abababababababababababababababab");
  out_len = 8;
  EXPECT_EQ(KRY_Encrypt(ctx, in, 8, out, &out_len), 0);
  // One block per initialisation.
  EXPECT_EQ(KRY_Encrypt(ctx, in, 8, out, &out_len), KRY_ERR_NOT_INITIALIZED);

  ASSERT_EQ(KRY_DigestInit(ctx, &kMd4), 0);
  out_len = 15;
  // The digest follows the same rule: 15 bytes offered, 16 needed, and the length needed is
  // reported.
  EXPECT_EQ(KRY_Digest(ctx, in, 1, out, &out_len), KRY_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(out_len, 16u);
  EXPECT_EQ(KRY_Digest(ctx, nullptr, 1, out, &out_len), KRY_ERR_BAD_ARGUMENT);

  // obj still holds the key's handle. If this refused call wrote to it, destroying the key two
  // steps below would fail.
  EXPECT_EQ(KRY_CreateContext(1, &obj), KRY_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KRY_CreateContext(0, nullptr), KRY_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KRY_DestroyObject(ctx, obj), 0);
  EXPECT_EQ(KRY_DestroyContext(ctx), 0);
}

TEST_F(KryTest, KeyWithoutEncryptUsageIsRefusedForEncryption) {
  const auto key = Unhex("0123456789abcdef");
  const uint32_t kZero = 0;
  Template t(key.data());
  // Zero is a valid boolean, so the injection succeeds and the refusal comes later, when the key
  // is to be used for encryption.
  t.a[5].value = &kZero;
  KRY_HANDLE ctx = 0;
  KRY_HANDLE obj = 0;
  ASSERT_EQ(KRY_CreateContext(0, &ctx), 0);
  ASSERT_EQ(KRY_InjectKey(ctx, t.a, 6, &obj), 0);
  EXPECT_EQ(KRY_DataEncryptInit(ctx, &kDes, obj), KRY_ERR_KEY_USAGE);
  // The key is not destroyed by itself here; it goes with its context, as the check in TearDown
  // confirms.
  EXPECT_EQ(KRY_DestroyContext(ctx), 0);
}

TEST_F(KryTest, RefusesBadStaleAndMismatchedHandles) {
  const auto key = Unhex("0123456789abcdef");
  Template t(key.data());
  KRY_HANDLE a = 0;
  KRY_HANDLE b = 0;
  KRY_HANDLE key_a = 0;
  ASSERT_EQ(KRY_CreateContext(0, &a), 0);
  ASSERT_EQ(KRY_CreateContext(0, &b), 0);
  ASSERT_EQ(KRY_InjectKey(a, t.a, 6, &key_a), 0);
  // Zero is the value handles are preset to in these tests, so a real handle must differ from it.
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);

  EXPECT_EQ(KRY_DestroyContext(0), KRY_ERR_BAD_HANDLE);
  EXPECT_EQ(KRY_DestroyContext(0xFFFFFFFFu), KRY_ERR_BAD_HANDLE);
  EXPECT_EQ(KRY_DestroyContext(key_a), KRY_ERR_BAD_HANDLE);    // a key is no context
  EXPECT_EQ(KRY_DestroyObject(a, a), KRY_ERR_BAD_HANDLE);      // a context is no key
  EXPECT_EQ(KRY_DestroyObject(b, key_a), KRY_ERR_BAD_HANDLE);  // key of another context
  EXPECT_EQ(KRY_DataEncryptInit(b, &kDes, key_a), KRY_ERR_BAD_HANDLE);
  // A key handle is no context either. The output is b on purpose: if the refused call overwrote
  // it, destroying b at the end would fail.
  EXPECT_EQ(KRY_InjectKey(key_a, t.a, 6, &b), KRY_ERR_BAD_HANDLE);

  EXPECT_EQ(KRY_DestroyObject(a, key_a), 0);
  EXPECT_EQ(KRY_DestroyObject(a, key_a), KRY_ERR_BAD_HANDLE);  // stale
  EXPECT_EQ(KRY_DestroyContext(a), 0);
  EXPECT_EQ(KRY_DestroyContext(a), KRY_ERR_BAD_HANDLE);  // stale
  uint8_t out[16];
  uint32_t out_len = 16;
  // The released handle is checked on this path too, and the answer is a bad handle, not a missing
  // initialisation.
  EXPECT_EQ(KRY_Digest(a, out, 1, out, &out_len), KRY_ERR_BAD_HANDLE);
  // A new context never carries a released one's handle.
  KRY_HANDLE c = 0;
  ASSERT_EQ(KRY_CreateContext(0, &c), 0);
  // Handles are not reused at once, so code still holding the old one gets an error instead of
  // reaching the new context.
  EXPECT_NE(c, a);
  EXPECT_EQ(KRY_DestroyContext(a), KRY_ERR_BAD_HANDLE);
  EXPECT_EQ(KRY_DestroyContext(c), 0);
  EXPECT_EQ(KRY_DestroyContext(b), 0);
}

// Puts two keys in one context and one in another, then destroys the first context: the count
// falls from 3 to 1, so its two keys are gone and the other context's key is left.
TEST_F(KryTest, DestroyingAContextReleasesItsKeyObjects) {
  const auto key = Unhex("0123456789abcdef");
  Template t(key.data());
  KRY_HANDLE ctx = 0;
  KRY_HANDLE other = 0;
  KRY_HANDLE k1 = 0;
  KRY_HANDLE k2 = 0;
  KRY_HANDLE k3 = 0;
  ASSERT_EQ(KRY_CreateContext(0, &ctx), 0);
  ASSERT_EQ(KRY_CreateContext(0, &other), 0);
  ASSERT_EQ(KRY_InjectKey(ctx, t.a, 6, &k1), 0);
  ASSERT_EQ(KRY_InjectKey(ctx, t.a, 6, &k2), 0);
  ASSERT_EQ(KRY_InjectKey(other, t.a, 6, &k3), 0);
  EXPECT_EQ(kry_testing::LiveKeyObjects(), 3);
  EXPECT_EQ(KRY_DestroyContext(ctx), 0);
  EXPECT_EQ(kry_testing::LiveContexts(), 1);
  EXPECT_EQ(kry_testing::LiveKeyObjects(), 1);
  // k1 fails because its context is gone; it must not be destroyed a second time.
  EXPECT_EQ(KRY_DestroyObject(ctx, k1), KRY_ERR_BAD_HANDLE);
  EXPECT_EQ(KRY_DataEncryptInit(other, &kDes, k3), 0);  // the other context's key lives on
  EXPECT_EQ(KRY_DestroyContext(other), 0);
}

TEST_F(KryTest, TableGrowsAndStopsAtItsLimitOf1024Contexts) {
  std::vector<KRY_HANDLE> handles;
  KRY_HANDLE h = 0;
  int32_t rc = 0;
  while ((rc = KRY_CreateContext(0, &h)) == 0) {
    handles.push_back(h);
    // Ends the loop should the limit not hold; without it the creation could go on without end.
    ASSERT_LE(handles.size(), 1024u);
  }
  EXPECT_EQ(rc, KRY_ERR_NO_MEMORY);
  // The refused creation is not in the list, so exactly 1024 handles were issued, and each of them
  // is released below.
  EXPECT_EQ(handles.size(), 1024u);
  // Every handle still works after the table moved while it grew.
  uint8_t out[16];
  uint32_t out_len = 16;
  const uint8_t data[1] = {'a'};
  // Uses every handle once. The digest compared after the loop is that of the last context, while
  // the ASSERTs cover the return codes of the rest.
  for (KRY_HANDLE ctx : handles) {
    ASSERT_EQ(KRY_DigestInit(ctx, &kMd4), 0);
    ASSERT_EQ(KRY_Digest(ctx, data, 1, out, &out_len), 0);
  }
  EXPECT_EQ(Hex(out), "bde52cb31de33e46245e05fbdbd6fb24");
  for (KRY_HANDLE ctx : handles) {
    ASSERT_EQ(KRY_DestroyContext(ctx), 0);
  }
}

TEST_F(KryTest, HandlesBelongToTheirThread) {
  // Two fresh threads issue their first handles, which differ only in the thread's tag; neither
  // may use the other's.
  KRY_HANDLE handles[2] = {};
  int32_t foreign[2] = {};
  int32_t own[2] = {};
  // Two meeting points fix the order across the threads. Neither tries the other's handle before
  // both exist, and neither releases its own before both have tried, so a refusal is due to the
  // thread and not to a handle already released.
  std::latch created(2);
  std::latch tried(2);
  auto run = [&](int me) {
    EXPECT_EQ(KRY_CreateContext(0, &handles[me]), 0);
    created.arrive_and_wait();
    // 1 - me picks the other thread's slot. Each thread writes just its own slots, and the main
    // thread reads them after the joins.
    foreign[me] = KRY_DestroyContext(handles[1 - me]);
    tried.arrive_and_wait();
    own[me] = KRY_DestroyContext(handles[me]);
  };
  std::thread a(run, 0);
  std::thread b(run, 1);
  a.join();
  b.join();
  // The low 22 bits are equal, so the difference checked next must lie in the bits above them.
  EXPECT_EQ(handles[0] & 0x3FFFFF, handles[1] & 0x3FFFFF);
  EXPECT_NE(handles[0], handles[1]);
  EXPECT_EQ(foreign[0], KRY_ERR_BAD_HANDLE);
  EXPECT_EQ(foreign[1], KRY_ERR_BAD_HANDLE);
  EXPECT_EQ(own[0], 0);
  EXPECT_EQ(own[1], 0);

  // A thread without a table of its own refuses them too, and a table left behind goes with its
  // thread.
  KRY_HANDLE mine = 0;
  ASSERT_EQ(KRY_CreateContext(0, &mine), 0);
  int32_t destroy_mine_there = 0;
  // This thread tries the foreign handle before it has created a context of its own, so the lookup
  // has to cope with having no table. It then ends with a live context on purpose.
  std::thread([&] {
    destroy_mine_there = KRY_DestroyContext(mine);
    KRY_HANDLE left_behind = 0;
    EXPECT_EQ(KRY_CreateContext(0, &left_behind), 0);
  }).join();
  EXPECT_EQ(destroy_mine_there, KRY_ERR_BAD_HANDLE);
  // The refused attempt from the other thread must have left the context usable by its owner.
  EXPECT_EQ(KRY_DestroyContext(mine), 0);
}

// Eight threads encrypt 2000 blocks each, 16000 in all, every time with a new context and key, and
// each result is compared, so state shared by mistake would show up as a wrong block or code.
TEST_F(KryTest, ThreadsWorkAtTheSameTime) {
  const auto key = Unhex("133457799bbcdff1");
  const auto plain = Unhex("0123456789abcdef");
  std::vector<std::thread> threads;
  threads.reserve(8);
  // One counter for each thread, so they can be raised without a lock; the main thread reads them
  // after the joins.
  std::vector<int> failures(8, 0);
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 2000; ++n) {
        uint8_t out[16];
        uint32_t out_len = 16;
        if (EncryptBlock(key.data(), plain.data(), out, &out_len) != 0 ||
            Hex(std::span(out, 8)) != "85e813540f0ab405") {
          ++failures[i];
        }
      }
      // Other threads hold contexts at this moment, so the check can hold just because the counts
      // are those of the calling thread.
      if (kry_testing::LiveContexts() != 0 || kry_testing::LiveKeyObjects() != 0) {
        ++failures[i];
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

TEST_F(KryTest, InitTakesAnyNonNullIdentifier) {
  // Static, so the address stays valid after the test; the service keeps the pointer and hands it
  // back below.
  static const int word = 0;
  EXPECT_EQ(KRY_Init(nullptr), KRY_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KRY_Init(&word), 0);
  // A repeated initialisation with the same identifier succeeds as well, so callers need not
  // remember whether they did it.
  EXPECT_EQ(KRY_Init(&word), 0);
  EXPECT_EQ(kry_testing::LastInitModuleId(), &word);
}

TEST_F(KryTest, FaultPlanFiresOnTheNthCallOnlyAndIsLogged) {
  kry_testing::StartLog();
  // Plans the code -77 for the second creation from now; the first one passes normally.
  kry_testing::FailCall(Op::kCreateContext, -77, 2);
  KRY_HANDLE a = 0;
  KRY_HANDLE b = 0x1234;
  EXPECT_EQ(KRY_CreateContext(0, &a), 0);
  EXPECT_EQ(KRY_CreateContext(0, &b), -77);
  EXPECT_EQ(b, 0x1234u);  // a failed create issues nothing
  EXPECT_EQ(kry_testing::LiveContexts(), 1);
  // A failing destroy reports its code and still releases.
  kry_testing::FailCall(Op::kDestroyContext, -78);
  // The context is gone in spite of the error code, so a caller must not try to destroy it again
  // after a failure.
  EXPECT_EQ(KRY_DestroyContext(a), -78);
  EXPECT_EQ(kry_testing::LiveContexts(), 0);
  // Logged calls appear in the order made, with the code the caller saw, planned faults included.
  const std::vector<kry_testing::LoggedCall> expected = {
      {Op::kCreateContext, 0}, {Op::kCreateContext, -77}, {Op::kDestroyContext, -78}};
  EXPECT_EQ(kry_testing::TakeLog(), expected);
}

TEST_F(KryTest, PlannedLengthsWriteNothingPastTheCallersArea) {
  const auto key = Unhex("0123456789abcdef");
  const auto plain = Unhex("4e6f772069732074");
  // The next encryption will report 16 bytes, more than the block has and more than the caller
  // offers, to test callers that trust the reported length.
  kry_testing::ReportEncryptLength(16);
  std::vector<uint8_t> out(16, 0xAB);
  uint32_t out_len = 12;  // the caller offers 12 bytes
  ASSERT_EQ(EncryptBlock(key.data(), plain.data(), out.data(), &out_len), 0);
  EXPECT_EQ(out_len, 16u);
  // In order: 8 bytes of real ciphertext, 4 bytes of 0xEE filling the area up to the 12 offered,
  // and 4 bytes past it that keep their 0xAB.
  EXPECT_EQ(Hex(out), "3fa40e8a984d4815eeeeeeeeabababab");

  kry_testing::ReportDigestLength(20);
  std::vector<uint8_t> digest(20, 0xAB);
  out_len = 16;
  ASSERT_EQ(Md4({}, digest.data(), &out_len), 0);
  EXPECT_EQ(out_len, 20u);
  // Here the 16 digest bytes fill the offered area exactly, so there is no filler, and the 4 bytes
  // beyond it are untouched although 20 were reported.
  EXPECT_EQ(Hex(digest), "31d6cfe0d16ae931b73c59d7e0c089c0abababab");
  // Each plan fires once.
  out_len = 16;
  ASSERT_EQ(Md4({}, digest.data(), &out_len), 0);
  EXPECT_EQ(out_len, 16u);
}

}  // namespace
