#include "serve/request_reader.h"

#include <algorithm>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <string_view>
#include <utility>

#include "wipe.h"

namespace host::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kInitialBuffer = 4096;
constexpr size_t kChunkLineMinimum = 5;  // CRLF "0" CRLF, or "0" CRLF CRLF

void Wipe(char* data, size_t size) {
  if (size > 0) {
    SecureWipe(data, size);
  }
}

}  // namespace

Request::~Request() {
  Clear();
}

void Request::Clear() {
  if (authorization) {
    std::string& value = *authorization;
    Wipe(value.data(), value.size());
    authorization.reset();
  }
  method.clear();
  target.clear();
  version = 11;
  keep_alive = true;
  body_bytes = 0;
}

// Parser keeps what the server needs of a request and refuses, as soon as a limit is passed, with
// the status it answers with.
class RequestReader::Parser final : public bhttp::basic_parser<true> {
 public:
  Parser(const Limits& limits, Request& request) : limits_(limits), request_(request) {
    header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits.max_header_bytes, UINT32_MAX)));
    body_limit(limits.max_body);
    eager(true);
  }

  int refuse_status = 0;
  std::string refuse_reason;

 private:
  void Refuse(int status, const char* reason, beast::error_code& ec) {
    refuse_status = status;
    refuse_reason = reason;
    ec = bhttp::error::bad_field;
  }

  void on_request_impl(bhttp::verb /*method*/, beast::string_view method_str,
                       beast::string_view target, int version, beast::error_code& ec) override {
    if (target.size() > limits_.max_target) {
      Refuse(414, "request target too long", ec);
      return;
    }
    request_.method.assign(method_str.data(), method_str.size());
    request_.target.assign(target.data(), target.size());
    request_.version = version;
  }

  void on_response_impl(int /*code*/, beast::string_view /*reason*/, int /*version*/,
                        beast::error_code& ec) override {
    ec = bhttp::error::bad_method;  // never called for requests
  }

  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (++fields_ > limits_.max_fields) {
      Refuse(431, "too many header lines", ec);
      return;
    }
    if (name_string.size() + 1 + value.size() > limits_.max_line) {
      Refuse(431, "header line too long", ec);
      return;
    }
    if (name == bhttp::field::transfer_encoding) {
      // RFC 9112 6.1: a Transfer-Encoding in an HTTP/1.0 request is faulty (its framing cannot be
      // trusted), and the one coding understood here is chunked, alone.
      if (request_.version < 11) {
        Refuse(400, "Transfer-Encoding in an HTTP/1.0 request", ec);
        return;
      }
      if (!OnlyChunked(value)) {
        Refuse(501, "unknown transfer coding", ec);
        return;
      }
    }
    if (name == bhttp::field::authorization) {
      if (request_.authorization) {
        Refuse(400, "more than one Authorization header", ec);
        return;
      }
      request_.authorization.emplace(value.data(), value.size());
    }
  }

  void on_header_impl(beast::error_code& /*ec*/) override { request_.keep_alive = keep_alive(); }

  // OnlyChunked reads one Transfer-Encoding value, a list of codings (empty elements allowed):
  // false when one of them is not chunked. Chunked applied twice the parser refuses itself.
  static bool OnlyChunked(beast::string_view value) {
    size_t at = 0;
    while (at <= value.size()) {
      size_t end = value.find(',', at);
      if (end == beast::string_view::npos) {
        end = value.size();
      }
      beast::string_view coding = value.substr(at, end - at);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
        coding.remove_prefix(1);
      }
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
        coding.remove_suffix(1);
      }
      if (!coding.empty()) {
        if (!beast::iequals(coding, "chunked")) {
          return false;
        }
      }
      at = end + 1;
    }
    return true;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& /*content_length*/,
                         beast::error_code& /*ec*/) override {}

  std::size_t on_body_impl(beast::string_view body, beast::error_code& /*ec*/) override {
    request_.body_bytes += body.size();
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t /*size*/, beast::string_view /*extensions*/,
                            beast::error_code& /*ec*/) override {}

  std::size_t on_chunk_body_impl(std::uint64_t /*remain*/, beast::string_view body,
                                 beast::error_code& /*ec*/) override {
    request_.body_bytes += body.size();
    return body.size();
  }

  void on_finish_impl(beast::error_code& /*ec*/) override {}

  const Limits& limits_;
  Request& request_;
  size_t fields_ = 0;
};

RequestReader::RequestReader(const Limits& limits)
    : limits_(limits), parser_(std::make_unique<Parser>(limits_, request_)) {}

RequestReader::~RequestReader() {
  Wipe(buffer_.data(), buffer_.size());
}

size_t RequestReader::Capacity() const {
  return buffer_.size();
}

size_t RequestReader::Buffered() const {
  return end_ - begin_;
}

bool RequestReader::Started() const {
  return begin_ < end_ || parser_->got_some();
}

void RequestReader::Compact() {
  if (begin_ == 0) {
    return;
  }
  const size_t held = end_ - begin_;
  if (held > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, held);
  }
  Wipe(buffer_.data() + held, end_ - held);
  begin_ = 0;
  end_ = held;
}

std::span<char> RequestReader::Space() {
  if (state_ != State::kNeedMore) {
    return {};
  }
  if (end_ == buffer_.size()) {
    Compact();
  }
  const size_t bound = std::max<size_t>(limits_.max_header_bytes, 1);
  if (end_ == buffer_.size() && buffer_.size() < bound) {
    std::vector<char> grown(std::min(bound, std::max(kInitialBuffer, buffer_.size() * 2)));
    if (end_ > 0) {
      std::memcpy(grown.data(), buffer_.data(), end_);
    }
    Wipe(buffer_.data(), buffer_.size());
    buffer_.swap(grown);
  }
  return {buffer_.data() + end_, buffer_.size() - end_};
}

void RequestReader::Commit(size_t n) {
  end_ = std::min(end_ + n, buffer_.size());
}

void RequestReader::Refuse(int status, std::string reason) {
  state_ = State::kRefused;
  status_ = status;
  reason_ = std::move(reason);
}

bool RequestReader::HeaderComplete() {
  const std::string_view held(buffer_.data() + begin_, end_ - begin_);
  const size_t from = scanned_ > 3 ? scanned_ - 3 : 0;  // a terminator may span two reads
  scanned_ = held.size();
  return held.find("\r\n\r\n", from) != std::string_view::npos;
}

RequestReader::State RequestReader::Parse() {
  // The parser gets a header only once it is whole: handed a part, it would check the request
  // line at once but the fields only once the rest came, and so answer one request differently
  // depending on how its bytes were split.
  if (state_ == State::kNeedMore && !parser_->is_header_done() && !HeaderComplete()) {
    if (Buffered() >= std::max<size_t>(limits_.max_header_bytes, 1)) {
      Refuse(431, "header too large");
    }
    return state_;
  }
  // A chunk line or the trailer that needed more is parsed again from its start once at least
  // five bytes are there: Beast 1.74 asserts as much for a last chunk ("0" CRLF and a byte of
  // the trailer would trip it), and what is left of a chunked body from a chunk line on is never
  // shorter.
  if (state_ == State::kNeedMore && chunk_line_waits_ && Buffered() < kChunkLineMinimum) {
    return state_;
  }
  chunk_line_waits_ = false;
  while (state_ == State::kNeedMore) {
    beast::error_code ec;
    const size_t used =
        parser_->put(boost::asio::const_buffer(buffer_.data() + begin_, end_ - begin_), ec);
    begin_ += used;
    if (ec == bhttp::error::need_more) {
      chunk_line_waits_ = parser_->is_header_done() && parser_->chunked();
      if (Buffered() >= std::max<size_t>(limits_.max_header_bytes, 1)) {
        // Only a header or a chunk line can fill the buffer: body bytes are consumed as they come.
        if (parser_->is_header_done()) {
          Refuse(400, "chunk line too long");
        } else {
          Refuse(431, "header too large");
        }
      }
      return state_;
    }
    if (ec) {
      if (parser_->refuse_status != 0) {
        Refuse(parser_->refuse_status, parser_->refuse_reason);
      } else if (ec == bhttp::error::header_limit) {
        Refuse(431, "header too large");
      } else if (ec == bhttp::error::body_limit) {
        Refuse(413, "body too large");
      } else {
        Refuse(400, "malformed request: " + ec.message());
      }
      return state_;
    }
    if (parser_->is_done()) {
      state_ = State::kDone;
      return state_;
    }
    if (used == 0) {
      return state_;
    }
  }
  return state_;
}

RequestReader::State RequestReader::EndOfInput() {
  if (state_ != State::kNeedMore) {
    return state_;
  }
  if (!Started()) {
    Refuse(0, "closed");  // nothing to answer
    return state_;
  }
  Refuse(400, "incomplete request");
  return state_;
}

void RequestReader::Release() {
  if (Buffered() != 0 || buffer_.empty()) {
    return;
  }
  Wipe(buffer_.data(), buffer_.size());
  std::vector<char>().swap(buffer_);
  begin_ = 0;
  end_ = 0;
  scanned_ = 0;
}

void RequestReader::Next() {
  request_.Clear();
  scanned_ = 0;
  chunk_line_waits_ = false;
  Compact();  // wipes the bytes of the finished request
  parser_ = std::make_unique<Parser>(limits_, request_);
  state_ = State::kNeedMore;
  status_ = 0;
  reason_.clear();
}

}  // namespace host::http
