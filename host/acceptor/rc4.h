// RC4, the stream cipher of NTLM's key exchange and of its message sealing. OpenSSL 3 keeps RC4 in
// its legacy provider only; the cipher is small enough to write here, once.
#ifndef VESKAR_HOST_ACCEPTOR_RC4_H_
#define VESKAR_HOST_ACCEPTOR_RC4_H_

#include <array>
#include <cstdint>
#include <span>

namespace host::ntlmssp {

// Rc4 is one keyed RC4 stream; Apply encrypts (or decrypts) bytes in place, going on where the
// last call stopped. The state is wiped when the stream is destroyed.
class Rc4 {
 public:
  explicit Rc4(std::span<const uint8_t> key);
  Rc4(const Rc4&) = delete;
  Rc4& operator=(const Rc4&) = delete;
  ~Rc4();

  void Apply(std::span<uint8_t> data);

 private:
  std::array<uint8_t, 256> state_{};
  uint8_t i_ = 0;
  uint8_t j_ = 0;
};

}  // namespace host::ntlmssp

#endif  // VESKAR_HOST_ACCEPTOR_RC4_H_
