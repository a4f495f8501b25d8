// Handshake's members for builds without the acceptor's own source (ntlmssp/acceptor.cc): serve's
// HTTP server keeps one Handshake per connection and needs it destroyed and wiped. CMake compiles
// this file only while acceptor.cc is absent.
#include <openssl/crypto.h>

#include "ntlmssp/acceptor.h"

namespace host::ntlmssp {

namespace {

void WipeBytes(Bytes& bytes) {
  if (!bytes.empty()) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  bytes.clear();
}

}  // namespace

Handshake::~Handshake() {
  Reset();
}

void Handshake::Reset() {
  OPENSSL_cleanse(server_challenge.data(), server_challenge.size());
  WipeBytes(negotiate);
  WipeBytes(challenge);
  challenged = false;
  challenge_flags = 0;
  challenged_at = {};
}

}  // namespace host::ntlmssp
