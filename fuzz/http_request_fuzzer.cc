// libFuzzer target over serve's HTTP request reader: the input is a byte stream from a client,
// read once in one piece and once in pieces of a size the input's first byte picks, under the
// default limits or small ones (second byte). It aborts unless the buffer stays within its bound,
// there is room to read whenever more is needed, every finished request is within the limits,
// every refusal is one of the server's statuses, and both readings accept the same requests and
// refuse at the same one.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "serve/request_reader.h"

namespace {

namespace http = host::http;

void Require(bool ok, const char* what) {
  if (!ok) {
    (void)std::fprintf(stderr, "request reader invariant violated: %s\n", what);
    std::abort();
  }
}

// Read feeds `input` in pieces of `step` bytes and returns what the reader made of it, one line
// per request or refusal.
std::vector<std::string> Read(std::span<const uint8_t> input, size_t step,
                              const http::Limits& limits) {
  std::vector<std::string> seen;
  http::RequestReader reader(limits);
  size_t at = 0;
  for (;;) {
    http::RequestReader::State state = reader.Parse();
    while (state == http::RequestReader::State::kNeedMore && at < input.size()) {
      const std::span<char> space = reader.Space();
      Require(!space.empty(), "room to read while more is needed");
      const size_t n = std::min({step, space.size(), input.size() - at});
      std::memcpy(space.data(), input.data() + at, n);
      reader.Commit(n);
      at += n;
      Require(reader.Capacity() <= std::max<size_t>(limits.max_header_bytes, 1), "buffer bound");
      Require(reader.Buffered() <= reader.Capacity(), "buffered within the buffer");
      state = reader.Parse();
    }
    if (state == http::RequestReader::State::kNeedMore) {
      state = reader.EndOfInput();
    }
    if (state == http::RequestReader::State::kRefused) {
      const int s = reader.status();
      Require(s == 0 || s == 400 || s == 413 || s == 414 || s == 431 || s == 501, "refusal status");
      // Which status depends on what the parser met first, and so on how much it had at once:
      // the parser checks a request line as soon as it is handed one, a header only once whole.
      seen.emplace_back("refused");
      return seen;
    }
    const http::Request& r = reader.request();
    Require(!r.method.empty(), "a method");
    Require(r.target.size() <= limits.max_target, "target within its limit");
    Require(!r.authorization || r.authorization->size() <= limits.max_line,
            "Authorization within a line");
    Require(r.body_bytes <= limits.max_body, "body within its limit");
    Require(r.version == 10 || r.version == 11, "HTTP/1.0 or 1.1");
    seen.push_back(r.method + " " + r.target + " " + (r.authorization ? *r.authorization : "-") +
                   " " + std::to_string(r.body_bytes) + (r.keep_alive ? " keep" : " close"));
    reader.Next();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const size_t step = 1 + data[0] % 64;
  http::Limits limits;
  if (data[1] & 1) {
    limits.max_header_bytes = 256;
    limits.max_fields = 4;
    limits.max_line = 96;
    limits.max_target = 64;
    limits.max_body = 100;
  }
  const std::span<const uint8_t> input(data + 2, size - 2);
  const std::vector<std::string> whole = Read(input, input.size() + 1, limits);
  const std::vector<std::string> pieces = Read(input, step, limits);
  Require(whole == pieces, "the same requests however the bytes are split");
  return 0;
}
