#include "serve/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "base/secret.h"

namespace host::http {
namespace {

namespace ssl = boost::asio::ssl;

// ReadPemFile reads a whole file into wiped memory; `secret` files that others may read get a
// warning.
std::optional<Secret> ReadPemFile(const std::string& path, const char* what, bool secret,
                                  std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = path + ": cannot open the " + what + " file: " + std::strerror(errno);
    return std::nullopt;
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } const closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": the " + what + " file is not a regular file";
    return std::nullopt;
  }
  if (static_cast<unsigned long long>(st.st_size) > kMaxTlsFileSize) {
    *error = path + ": the " + what + " file is larger than " + std::to_string(kMaxTlsFileSize) +
             " bytes";
    return std::nullopt;
  }
  if (secret && (st.st_mode & S_IROTH) != 0) {
    (void)std::fprintf(stderr, "warning: %s: the %s file is readable by every user (chmod o-r)\n",
                       path.c_str(), what);
  }
  Secret text;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      OPENSSL_cleanse(chunk.data(), chunk.size());
      *error = path + ": cannot read the " + what + " file: " + std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0 || text.size() + static_cast<size_t>(n) > kMaxTlsFileSize) {
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      text.push_back(chunk[static_cast<size_t>(i)]);
    }
  }
  OPENSSL_cleanse(chunk.data(), chunk.size());
  return text;
}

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
  try {
    const std::optional<Secret> chain = ReadPemFile(cert_path, "certificate", false, error);
    if (!chain) {
      return nullptr;
    }
    const std::optional<Secret> key = ReadPemFile(key_path, "key", true, error);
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
    if (context.use_certificate_chain(boost::asio::buffer(chain->view().data(), chain->size()),
                                      ec)) {
      *error = cert_path + ": not a PEM certificate chain: " + ec.message();
      return nullptr;
    }
    if (context.use_private_key(boost::asio::buffer(key->view().data(), key->size()),
                                ssl::context::pem, ec)) {
      *error = ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH
                   ? key_path + ": the key is not the certificate's (" + cert_path + ")"
                   : key_path + ": not a PEM private key: " + ec.message();
      return nullptr;
    }
    if (SSL_CTX_check_private_key(native) != 1) {
      *error = key_path + ": the key is not the certificate's (" + cert_path + ")";
      return nullptr;
    }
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
  std::shared_ptr<TlsCredentials> fresh = LoadTlsCredentials(cert_path_, key_path_, error);
  if (!fresh) {
    return false;
  }
  const std::lock_guard<std::mutex> lock(mu_);
  current_ = std::move(fresh);
  return true;
}

std::shared_ptr<TlsCredentials> TlsSource::Current() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

}  // namespace host::http
