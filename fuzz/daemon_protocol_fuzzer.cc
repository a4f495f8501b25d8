// libFuzzer target over the codec of veskar-authd's socket: the input is one frame as a peer
// sends it. The header parse never admits a body above its type's bound; a body that decodes
// re-encodes to a frame whose header parses to the same type and length, and whose body decodes
// and re-encodes to the same bytes again (the encoding is canonical after one round).
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "acceptor/daemon_protocol.h"

namespace {

namespace ad = host::acceptor;

void Require(bool ok, const char* what) {
  if (!ok) {
    (void)std::fprintf(stderr, "daemon protocol invariant violated: %s\n", what);
    std::abort();
  }
}

template <typename Decode>
void RoundTrip(std::span<const uint8_t> body, ad::MessageType type, Decode decode) {
  std::string error;
  auto message = decode(body, &error);
  if (!message) {
    Require(!error.empty(), "a refusal says why");
    return;
  }
  const ad::Frame once = ad::Encode(*message);
  const auto header = ad::ParseHeader(once, &error);
  Require(header && header->type == type, "an encoded frame parses to its type");
  Require(header->length == once.size() - ad::kHeaderSize, "the header counts the body");
  auto again = decode(std::span(once).subspan(ad::kHeaderSize), &error);
  Require(again.has_value(), "an encoded body decodes");
  const ad::Frame twice = ad::Encode(*again);
  Require(once == twice, "the encoding is canonical");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  std::string error;
  const auto header = ad::ParseHeader(input, &error);
  if (!header) {
    return 0;
  }
  Require(header->length <= ad::MaxBody(header->type), "the body is within its bound");
  const std::span<const uint8_t> rest = input.subspan(ad::kHeaderSize);
  if (rest.size() < header->length) {
    return 0;  // the peer has not sent the whole body yet
  }
  const std::span<const uint8_t> body = rest.first(header->length);
  switch (header->type) {
    case ad::MessageType::kLogin:
      RoundTrip(body, header->type, ad::DecodeLogin);
      break;
    case ad::MessageType::kAnswer:
      RoundTrip(body, header->type, ad::DecodeAnswer);
      break;
    case ad::MessageType::kConclude:
      RoundTrip(body, header->type, ad::DecodeConclude);
      break;
    case ad::MessageType::kConcluded:
      RoundTrip(body, header->type, ad::DecodeConcluded);
      break;
    case ad::MessageType::kInfo:
      RoundTrip(body, header->type, ad::DecodeInfo);
      break;
    case ad::MessageType::kInfoRequest:
      Require(body.empty(), "an info request has no body");
      break;
  }
  return 0;
}
