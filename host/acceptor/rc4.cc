/*
 * Builds a key-dependent permutation of the 256 byte values, then draws keystream from it, so both
 * ends must process the same number of bytes in the same order.
 */
#include "acceptor/rc4.h"

#include <utility>

#include "wipe.h"

namespace host::ntlmssp {

Rc4::Rc4(std::span<const uint8_t> key) {
  for (size_t i = 0; i < state_.size(); ++i) {
    state_[i] = static_cast<uint8_t>(i);
  }
  // Also keeps the modulo below from dividing by zero.
  if (key.empty()) {
    return;
  }
  uint8_t j = 0;
  for (size_t i = 0; i < state_.size(); ++i) {
    j = static_cast<uint8_t>(j + state_[i] + key[i % key.size()]);
    std::swap(state_[i], state_[j]);
  }
}

Rc4::~Rc4() {
  SecureWipe(state_.data(), state_.size());
  SecureWipe(&i_, sizeof i_);
  SecureWipe(&j_, sizeof j_);
}

void Rc4::Apply(std::span<uint8_t> data) {
  for (uint8_t& octet : data) {
    // The uint8_t casts wrap indexes at 256.
    i_ = static_cast<uint8_t>(i_ + 1);
    j_ = static_cast<uint8_t>(j_ + state_[i_]);
    std::swap(state_[i_], state_[j_]);
    octet ^= state_[static_cast<uint8_t>(state_[i_] + state_[j_])];
  }
}

}  // namespace host::ntlmssp
