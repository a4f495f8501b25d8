/*
 * Turns a PEM certificate chain and its key into a ready OpenSSL server context, together with the
 * channel binding hash and the subject of the leaf, and hands out the newest set under a mutex. A
 * load fills one fresh TlsCredentials and returns it only after each step has succeeded, so a
 * reload either swaps in a whole set or changes nothing. TlsSource loads nothing when constructed:
 * Current returns null until the first successful Reload, which has to come before connections are
 * made.
 */
#include "serve/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <exception>
#include <utility>

#include "base/secret_file.h"

namespace host::http {
namespace {

namespace ssl = boost::asio::ssl;

// X509_NAME_oneline ends the text with a zero inside the buffer, so a long subject comes back
// shortened, to at most 255 characters.
std::string SubjectOf(X509* certificate) {
  std::array<char, 256> line{};
  X509_NAME_oneline(X509_get_subject_name(certificate), line.data(), static_cast<int>(line.size()));
  return line.data();
}

}  // namespace

std::optional<std::vector<uint8_t>> TlsServerEndPoint(X509* certificate) {
  if (certificate == nullptr) {
    return std::nullopt;
  }
  int md_nid = NID_undef;
  if (X509_get_signature_info(certificate, &md_nid, nullptr, nullptr, nullptr) != 1) {
    md_nid = NID_undef;
  }
  // A certificate signed with SHA-384 gives a 48-byte hash, while one signed with SHA-1 or Ed25519
  // gives the 32 bytes of SHA-256.
  const EVP_MD* md = md_nid == NID_undef || md_nid == NID_md5 || md_nid == NID_sha1
                         ? EVP_sha256()
                         : EVP_get_digestbynid(md_nid);
  if (md == nullptr) {
    md = EVP_sha256();
  }
  std::vector<uint8_t> hash(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (X509_digest(certificate, md, hash.data(), &size) != 1) {
    return std::nullopt;
  }
  hash.resize(size);
  return hash;
}

std::shared_ptr<TlsCredentials> LoadTlsCredentials(const std::string& cert_path,
                                                   const std::string& key_path,
                                                   std::string* error) {
  // The Asio context's constructor and allocations report failure by throwing; the handler at the
  // end turns that into the same nullptr and message as the other failures.
  try {
    const std::optional<SecretChars> chain =
        ReadSecretFile(cert_path, "certificate", kMaxTlsFileSize, nullptr, error);
    if (!chain) {
      return nullptr;
    }
    const std::optional<SecretChars> key = ReadSecretFile(
        key_path, "key", kMaxTlsFileSize, "is readable by every user (chmod o-r)", error);
    if (!key) {
      return nullptr;
    }
    auto credentials = std::make_shared<TlsCredentials>();
    ssl::context& context = credentials->context;
    boost::system::error_code ec;
    (void)context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                                  ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                              ec);
    SSL_CTX* native = context.native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
      *error = "cannot limit TLS to versions 1.2 and 1.3";
      return nullptr;
    }
    // No session tickets or cache: each connection runs a full handshake, so no state outlives
    // a reload.
    SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    (void)SSL_CTX_set_num_tickets(native, 0);
    // An idle or slow connection holds no record buffers of OpenSSL's own, and the decrypted
    // requests (the clients' responses in their Authorization headers) are wiped from OpenSSL's
    // buffers when it releases them.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_options(native, SSL_OP_CLEANSE_PLAINTEXT);
    // The chain goes in before the key because OpenSSL compares a new key with the certificate the
    // context already holds, and the mismatch message below depends on that.
    if (context.use_certificate_chain(boost::asio::buffer(chain->data(), chain->size()), ec)) {
      *error = cert_path + ": not a PEM certificate chain: " + ec.message();
      return nullptr;
    }
    if (context.use_private_key(boost::asio::buffer(key->data(), key->size()), ssl::context::pem,
                                ec)) {
      *error = ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH
                   ? key_path + ": the key is not the certificate's (" + cert_path + ")"
                   : key_path + ": not a PEM private key: " + ec.message();
      return nullptr;
    }
    // OpenSSL keeps a slot per key type, so an EC key beside an RSA certificate meets no
    // certificate to be compared with when it is loaded. This check on the finished pair catches
    // that case.
    if (SSL_CTX_check_private_key(native) != 1) {
      *error = key_path + ": the key is not the certificate's (" + cert_path + ")";
      return nullptr;
    }
    // The context owns the leaf, so it is borrowed here and must not be freed.
    X509* leaf = SSL_CTX_get0_certificate(native);
    std::optional<std::vector<uint8_t>> end_point = TlsServerEndPoint(leaf);
    if (!end_point) {
      *error = cert_path + ": cannot hash the certificate";
      return nullptr;
    }
    credentials->end_point = std::move(*end_point);
    credentials->subject = SubjectOf(leaf);
    return credentials;
  } catch (const std::exception& e) {
    *error = std::string("cannot load the TLS certificate and key: ") + e.what();
    return nullptr;
  }
}

bool TlsSource::Reload(std::string* error) {
  // The files are read and parsed before the lock is taken, so Current waits only for a pointer
  // swap.
  std::shared_ptr<TlsCredentials> fresh = LoadTlsCredentials(cert_path_, key_path_, error);
  if (!fresh) {
    return false;
  }
  const std::lock_guard<std::mutex> lock(mu_);
  current_ = std::move(fresh);
  return true;
}

std::shared_ptr<TlsCredentials> TlsSource::Current() const {
  // The copy keeps its context alive across a reload. Taking context and end_point from one copy
  // keeps the two matched.
  const std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

}  // namespace host::http
