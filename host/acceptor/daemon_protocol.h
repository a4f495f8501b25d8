// The protocol between veskar-authd and its front ends, over a local stream socket: each message
// is one frame, an 8-byte header ("VA", the version, the message type, the body's length as an
// unsigned 32-bit little-endian count) and a body whose length is bounded per type. The header is
// checked before a byte of the body is read, so a peer can make the other side hold no more than
// the largest body of the type it names.
//
// A front end sends Login (one request record and what the daemon needs around it) and gets an
// Answer; once its own checks after the method are done it sends Conclude with the final outcome
// and gets Concluded. InfoRequest gets Info (the directory's domain, for the CHALLENGE). Integers
// are little-endian; a text is a 16-bit length and its bytes; a list is a 16-bit count and its
// items. Every length is bounded, and a body must be used up exactly.
//
// The codec has no socket in it: bytes in, a message or an error out. Frames that carry a request
// record or a session key live in wiping buffers.
#ifndef VESKAR_HOST_ACCEPTOR_DAEMON_PROTOCOL_H_
#define VESKAR_HOST_ACCEPTOR_DAEMON_PROTOCOL_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "acceptor/login_parts.h"
#include "base/secret.h"

namespace host::acceptor {

using Frame = Bytes;

inline constexpr uint8_t kProtocolVersion = 1;
inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kMaxName = 1024;       // a user, domain, front end or client name
inline constexpr size_t kMaxText = 1024;       // an error or a reason
inline constexpr size_t kMaxTraceLines = 256;  // the method's trace lines of one login
inline constexpr size_t kMaxTraceLine = 1024;
inline constexpr size_t kPreExtRecordSize = 2012;
inline constexpr size_t kExtRecordSize = 3040;

enum class MessageType : uint8_t {
  kLogin = 1,
  kAnswer = 2,
  kConclude = 3,
  kConcluded = 4,
  kInfoRequest = 5,  // no body: what a front end needs before its first login
  kInfo = 6,
};

// MaxBody is the largest body a message of `type` can have.
size_t MaxBody(MessageType type);

struct Header {
  MessageType type = MessageType::kLogin;
  uint32_t length = 0;
};

// ParseHeader reads the first kHeaderSize bytes of `bytes`: the magic, the version, a known type
// and a length within that type's bound; else nullopt and `error` says which.
std::optional<Header> ParseHeader(std::span<const uint8_t> bytes, std::string* error);

struct LoginMessage : LoginParticulars {
  Frame record;  // the request record, kPreExtRecordSize or kExtRecordSize bytes
};

// The Answer message is the login service's reply as it is.
using AnswerMessage = LoginReply;

struct ConcludeMessage {
  uint64_t ticket = 0;
  bool authenticated = false;
  std::string reason;  // why a login the method accepted was refused after it
};

struct ConcludedMessage {
  bool known = false;  // the ticket named a login that was waiting for its outcome
};

struct InfoMessage {
  std::string domain;  // the directory's domain (a CHALLENGE's TargetName), or empty
};

// Encode gives a whole frame, header and body. A text or list over its bound is cut to it (the
// encoder never writes a frame the decoder refuses); a record of another size is sent empty, and
// the daemon refuses it.
Frame Encode(const LoginMessage& message);
Frame Encode(const AnswerMessage& message);
Frame Encode(const ConcludeMessage& message);
Frame Encode(const ConcludedMessage& message);
Frame Encode(const InfoMessage& message);
Frame EncodeInfoRequest();

// The decoders read one body (the bytes after the header); nullopt and `error` on a malformed one.
std::optional<LoginMessage> DecodeLogin(std::span<const uint8_t> body, std::string* error);
std::optional<AnswerMessage> DecodeAnswer(std::span<const uint8_t> body, std::string* error);
std::optional<ConcludeMessage> DecodeConclude(std::span<const uint8_t> body, std::string* error);
std::optional<ConcludedMessage> DecodeConcluded(std::span<const uint8_t> body, std::string* error);
std::optional<InfoMessage> DecodeInfo(std::span<const uint8_t> body, std::string* error);

}  // namespace host::acceptor

#endif  // VESKAR_HOST_ACCEPTOR_DAEMON_PROTOCOL_H_
