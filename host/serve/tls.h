// serve's TLS: the certificate and key it serves (PEM files), the OpenSSL context its connections
// are made from (TLS 1.2 and 1.3), and the certificate's tls-server-end-point (RFC 5929), which
// the acceptor's channel binding check needs. Reloading replaces the credentials for connections
// accepted afterwards; connections already open keep theirs.
#ifndef VESKAR_HOST_SERVE_TLS_H_
#define VESKAR_HOST_SERVE_TLS_H_

#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace host::http {

// One loaded certificate chain and key.
struct TlsCredentials {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
  std::vector<uint8_t> end_point;  // tls-server-end-point of the leaf certificate
  std::string subject;             // the leaf's subject, for the log
};

// The largest certificate or key file read.
inline constexpr size_t kMaxTlsFileSize = 1024 * 1024;

// TlsServerEndPoint hashes the DER of `certificate` with its signature's hash, SHA-256 in place
// of MD5 or SHA-1 and for signatures without a single hash (Ed25519, Ed448). nullopt on failure.
std::optional<std::vector<uint8_t>> TlsServerEndPoint(X509* certificate);

// LoadTlsCredentials reads the chain from `cert_path` and the key from `key_path`, both PEM, and
// checks that the key is the certificate's. The key file must be a regular file of at most
// kMaxTlsFileSize bytes; one that others than its owner and group may read gets a warning on
// stderr. nullptr with a message naming the file in *error.
std::shared_ptr<TlsCredentials> LoadTlsCredentials(const std::string& cert_path,
                                                   const std::string& key_path, std::string* error);

// TlsSource holds the current credentials; Reload replaces them from the same files, and on
// failure keeps the ones it had.
class TlsSource {
 public:
  TlsSource(std::string cert_path, std::string key_path)
      : cert_path_(std::move(cert_path)), key_path_(std::move(key_path)) {}
  bool Reload(std::string* error);
  std::shared_ptr<TlsCredentials> Current() const;

 private:
  const std::string cert_path_;
  const std::string key_path_;
  mutable std::mutex mu_;
  std::shared_ptr<TlsCredentials> current_;
};

}  // namespace host::http

#endif  // VESKAR_HOST_SERVE_TLS_H_
