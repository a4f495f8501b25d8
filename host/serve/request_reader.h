// The request side of serve's HTTP/1.1 server: a buffer of bounded size per connection and a
// parser (Boost.Beast's basic_parser) that enforces every limit as bytes arrive. It keeps only
// what the server answers from (method, target, the Authorization value, keep-alive) and counts
// and drops the body. Free of sockets, so that the fuzzer and the tests drive it directly.
#ifndef VESKAR_HOST_HTTP_REQUEST_READER_H_
#define VESKAR_HOST_HTTP_REQUEST_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace host::http {

// The limits of one request. The buffer of a connection never holds more than
// `max_header_bytes` + 1 bytes, whatever the client sends.
struct Limits {
  size_t max_header_bytes = 16 * 1024;  // request line and every header line together
  size_t max_fields = 100;              // header lines
  size_t max_line = 8 * 1024;           // one header line (name, colon, value)
  size_t max_target = 8 * 1024;         // the request-target
  uint64_t max_body = 64 * 1024;        // Content-Length or the chunks together
};

// What the server keeps of one request.
struct Request {
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();
  void Clear();  // wipes the Authorization value

  std::string method;
  std::string target;
  std::optional<std::string> authorization;  // the NTLM token travels here: wiped when cleared
  int version = 11;                          // 10 or 11
  bool keep_alive = true;                    // what the client asked for (version, Connection)
  uint64_t body_bytes = 0;                   // read and dropped
};

class RequestReader {
 public:
  enum class State {
    kNeedMore,  // read more bytes into Space()
    kDone,      // request() is complete; Next() starts the next one (pipelined bytes kept)
    kRefused,   // status() and reason() say why; the connection is answered and closed
  };

  explicit RequestReader(const Limits& limits);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;
  ~RequestReader();

  // Space returns where the next bytes from the socket go: never empty while the state is
  // kNeedMore, never beyond the buffer's bound. Commit says how many were written there.
  std::span<char> Space();
  void Commit(size_t n);

  // Parse parses what is buffered and returns the state. End of input (the client closed its
  // side) while a request is incomplete is kRefused with status 400.
  State Parse();
  State EndOfInput();

  // Next drops the finished request and starts the next with the bytes that followed it.
  void Next();

  // Release frees the buffer while nothing is buffered (an idle connection); Space takes a new
  // one when bytes come.
  void Release();

  // Whether any byte of the current request has arrived (the request deadline starts then).
  bool Started() const;
  size_t Buffered() const;  // bytes held, parsed or not
  size_t Capacity() const;  // bytes allocated for the buffer

  const Request& request() const { return request_; }
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }

 private:
  class Parser;

  void Refuse(int status, std::string reason);
  void Compact();
  bool HeaderComplete();  // whether the buffered bytes hold a header's blank line

  const Limits limits_;
  std::vector<char> buffer_;  // [begin_, end_) holds unparsed bytes
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;             // bytes after begin_ already searched for the header's end
  bool chunk_line_waits_ = false;  // the parser needed more inside the body
  Request request_;
  std::unique_ptr<Parser> parser_;
  State state_ = State::kNeedMore;
  int status_ = 0;
  std::string reason_;
};

}  // namespace host::http

#endif  // VESKAR_HOST_HTTP_REQUEST_READER_H_
