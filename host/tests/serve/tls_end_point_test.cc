// tls-server-end-point of certificates made with openssl req, against `openssl x509 -fingerprint`
// with the hash the rule picks (the signature's, SHA-256 for SHA-1 and for Ed25519).
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "serve/tls.h"

namespace host::http {
namespace {

// Each byte gives two lowercase digits, high half first, so 0x71 becomes "71" and 0x0a keeps its
// leading zero as "0a". The expected strings below have the same form, without separators, so the
// two can be compared as plain text.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : bytes) {
    // The byte is unsigned, so both indexes stay within 0 to 15: 0xb4 gives 11 and 4, hence "b4".
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

TEST(TlsServerEndPoint, AgainstOpensslFingerprints) {
  // `name` is printed with a failure to tell which certificate it concerns. The length of `want`
  // follows from the hash: 64 digits for SHA-256, 96 for SHA-384 and 128 for SHA-512, so a wrongly
  // picked hash of another size shows at once.
  struct Case {
    const char* name;
    const char* pem;
    const char* want;
  };
  // The SHA-1 and Ed25519 entries want 64 digits, the size of the substitute hash. The two longest
  // digests are split over adjacent literals that the compiler joins: 64 + 32 digits make the 48
  // bytes of SHA-384.
  const Case cases[] = {
      {"ecdsa-with-SHA1: SHA-256 in its place",
       "-----BEGIN CERTIFICATE-----\n"
       "MIIBbDCCARSgAwIBAgIUalkAtKNnDWs9fXwOLRo98wb8XJ8wCQYHKoZIzj0EATAM\n"
       "MQowCAYDVQQDDAF0MCAXDTI2MTIyNjAyNDAxM1oYDzIxMjYxMjAyMDI0MDEzWjAM\n"
       "MQowCAYDVQQDDAF0MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEpDxNWrLoM5ol\n"
       "vm1h/N3jK4Z87T4iN2w3tavl7t230z+kWnaIkjdZkNczlzmGHc50La09oY20XZeC\n"
       "1fas3ee5/6NTMFEwHQYDVR0OBBYEFLihVPt8Sshcy0iyrs/dW82vnJf4MB8GA1Ud\n"
       "IwQYMBaAFLihVPt8Sshcy0iyrs/dW82vnJf4MA8GA1UdEwEB/wQFMAMBAf8wCQYH\n"
       "KoZIzj0EAQNHADBEAiBkyJgrhvUPmWzUhNTL48adjQkROUyTWw41GrKTfaEcqwIg\n"
       "DbhVpFhpwRkdlWy6MSVXdhxzDeFDeegOf5OZsEWQFvw=\n"
       "-----END CERTIFICATE-----\n",
       "71b495688552647c54dd6911bbafbb94a3847a29c55dd811f5c5234245c7e723"},
      {"ecdsa-with-SHA256",
       "-----BEGIN CERTIFICATE-----\n"
       "MIIBbzCCARWgAwIBAgIUP6Ng/hS4y40ovdf5czNMtJMaX6UwCgYIKoZIzj0EAwIw\n"
       "DDEKMAgGA1UEAwwBdDAgFw0yNjEyMjYwMjQwMTNaGA8yMTI2MTIwMjAyNDAxM1ow\n"
       "DDEKMAgGA1UEAwwBdDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABPv3+Uf3pjOG\n"
       "bx/wwnZj1zZw3IPzR+80E5dCihRY3Wg7yD6KhkKQNDCWPUMJUEsybNr0OkSb7jYP\n"
       "GQDcYhBtH9CjUzBRMB0GA1UdDgQWBBQevwSy7TFBFK9qUcjZttr5Cv7CXDAfBgNV\n"
       "HSMEGDAWgBQevwSy7TFBFK9qUcjZttr5Cv7CXDAPBgNVHRMBAf8EBTADAQH/MAoG\n"
       "CCqGSM49BAMCA0gAMEUCIQDY2+RNkoDpOQ36WrC+G+e72hdDSXyxOmv67SV+ZITH\n"
       "6QIgR/u+DswbdsLmPtyn5XpUdhvk3TqT6nrEZX/4ky2ujq4=\n"
       "-----END CERTIFICATE-----\n",
       "435b4d744470f6af674260542b87f80f9180b273aeccdc62b1054f3f9c9e2b38"},
      {"ecdsa-with-SHA384",
       "-----BEGIN CERTIFICATE-----\n"
       "MIIBrDCCATKgAwIBAgIUH7WDbhy8bwSRC+fvJtfXZMemCrAwCgYIKoZIzj0EAwMw\n"
       "DDEKMAgGA1UEAwwBdDAgFw0yNjEyMjYwMjQwMTNaGA8yMTI2MTIwMjAyNDAxM1ow\n"
       "DDEKMAgGA1UEAwwBdDB2MBAGByqGSM49AgEGBSuBBAAiA2IABNQLGZVImk5AZDZv\n"
       "q4OwAWP9TOvDnw3143EsUnyolech4+GTLYeIX9BQe3z83S4v/eMv2xTxzUHVkfH5\n"
       "EsHQwPTTvZUq7I9KM2z7X9eIgbU+d+k+RcNf4lvin1icCrr0CKNTMFEwHQYDVR0O\n"
       "BBYEFKVA+LJHmakc7PwFfS0VHc6UghcqMB8GA1UdIwQYMBaAFKVA+LJHmakc7PwF\n"
       "fS0VHc6UghcqMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwMDaAAwZQIxAJbg\n"
       "f23fQ9paXwuLSRQ3K7NvUOoNb8vTPc7+N60/w53ECp0uWtc016hVyt6QGTJhYgIw\n"
       "YchCYb1Gx+N4PAOv6nwPYcGd3uEseeRg0TwjETNTl2jM4PHqvtSCT+UqxZ6gZRmg\n"
       "-----END CERTIFICATE-----\n",
       "6f92635b7392580d405d4c0da7da422be4a3f58707d5facec99188a56ea9075d"
       "7536004da22cc04a2aaa5930cc2df4ff"},
      {"ecdsa-with-SHA512",
       "-----BEGIN CERTIFICATE-----\n"
       "MIIBrDCCATKgAwIBAgIUZ4oF7AHMxVIBudVXHlmdtN1qduAwCgYIKoZIzj0EAwQw\n"
       "DDEKMAgGA1UEAwwBdDAgFw0yNjEyMjYwMjQwMTRaGA8yMTI2MTIwMjAyNDAxNFow\n"
       "DDEKMAgGA1UEAwwBdDB2MBAGByqGSM49AgEGBSuBBAAiA2IABN59Va0s2LHSbeCk\n"
       "qE9A4Kc/qskJvmdvcdHCe+NmlK8qhrbf2vfC7vOv+CFAW9mLUSmRwZWMbRrPLg0T\n"
       "tXVUYCTd44N0NBO8sJKbzvhYhPgP7/Pp2aIeCSM4h3eEIgpy4aNTMFEwHQYDVR0O\n"
       "BBYEFFSQiLFgsejl0q0lIQFQ/sh9vs/3MB8GA1UdIwQYMBaAFFSQiLFgsejl0q0l\n"
       "IQFQ/sh9vs/3MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwQDaAAwZQIxANIj\n"
       "skFFvR1AE9EJOj5apwOZkdO3vjuvQsZ5+DgEL4uZ6tzqJYq5mD3K1R2fdKfXCwIw\n"
       "XJSm9tNcGAtVn7/ejor7OYnojB6wcZmbenNwWSZ1mBhMUHfTmQThlXipLSPNvydq\n"
       "-----END CERTIFICATE-----\n",
       "15f3c4f0e19faef9754161d963a5535e2f0568771eb851b4026fb2dd4603923e"
       "5160291a4822c294bfb12bfd834c104c14ec7d5ab8f8b3134d77a68169ed2b4f"},
      {"Ed25519: no hash of its own, SHA-256",
       "-----BEGIN CERTIFICATE-----\n"
       "MIIBLjCB4aADAgECAhQVK41P3pcIYTBzRoSERR912PvUVzAFBgMrZXAwDDEKMAgG\n"
       "A1UEAwwBdDAgFw0yNjEyMjYwMjQwMTRaGA8yMTI2MTIwMjAyNDAxNFowDDEKMAgG\n"
       "A1UEAwwBdDAqMAUGAytlcAMhANqnJzE6JIuET4mFfJsjR3qYxol0VdsKX8Lt9rvr\n"
       "tKzso1MwUTAdBgNVHQ4EFgQUR40Q+8lW/J261eIfKBbG1lH/w+EwHwYDVR0jBBgw\n"
       "FoAUR40Q+8lW/J261eIfKBbG1lH/w+EwDwYDVR0TAQH/BAUwAwEB/zAFBgMrZXAD\n"
       "QQBvPhufizFeztFm/N3y3tpC8XVS483t5UYWE3Mgs9WoicHy87tqFoyIidTPBgdI\n"
       "8KzlQuiQV0uAkytkvToc+rsB\n"
       "-----END CERTIFICATE-----\n",
       "e0f0d2d00fd2b26d4c1f5c4e335ddf24bffa18c7c05fa881f71b6bbc6deb5f52"},
  };
  for (const Case& c : cases) {
    // A length of -1 makes OpenSSL measure the text up to its terminating zero. The BIO reads the
    // literal in place without copying it, and the unique_ptr frees only the BIO.
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(c.pem, -1), BIO_free);
    ASSERT_TRUE(bio) << c.name;
    // The caller owns the X509 that is returned, hence the X509_free deleter. The null arguments
    // mean no object to reuse, no passphrase callback and no data for one.
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    // Text that does not parse gives null, and null is also an input that yields no end point.
    // Stopping here keeps a broken fixture from looking like a failure of the hash rule.
    ASSERT_TRUE(certificate) << c.name;
    const std::optional<std::vector<uint8_t>> end_point = TlsServerEndPoint(certificate.get());
    // An empty optional must end the test here, because the next line dereferences it.
    ASSERT_TRUE(end_point) << c.name;
    // A mismatch does not end the loop, so one run reports every certificate whose digest differs.
    EXPECT_EQ(Hex(*end_point), c.want) << c.name;
  }
  // Without a certificate there is nothing to hash, and the result must be an empty optional
  // rather than a crash or an empty digest.
  EXPECT_FALSE(TlsServerEndPoint(nullptr));
}

}  // namespace
}  // namespace host::http
