// serve's HTTP server with a stub handler: the reader's limits on hand-written requests, and the
// server's answers over loopback sockets (order, per-connection state, close, failures, deadlines).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "failing_new.h"
#include "serve/request_reader.h"
#include "serve/server.h"

namespace host::http {
namespace {

using State = RequestReader::State;

// ---------------------------------------------------------------------------------------------
// RequestReader on bytes.

// Feed gives `bytes` to a fresh reader `step` bytes at a time and returns its state once it stops
// needing more (or the input ends). It checks the bound of the buffer on every step.
// `fed`, when given, is where to start in `bytes` and is left where feeding stopped.
State Feed(RequestReader& reader, const std::string& bytes, size_t step, const Limits& limits,
           size_t* fed = nullptr) {
  size_t at = fed ? *fed : 0;
  State state = reader.Parse();
  while (state == State::kNeedMore && at < bytes.size()) {
    std::span<char> space = reader.Space();
    EXPECT_FALSE(space.empty());
    const size_t n = std::min({step, space.size(), bytes.size() - at});
    std::memcpy(space.data(), bytes.data() + at, n);
    reader.Commit(n);
    at += n;
    EXPECT_LE(reader.Capacity(), limits.max_header_bytes);
    state = reader.Parse();
  }
  if (fed) {
    *fed = at;
  }
  return state;
}

std::string Repeat(const std::string& part, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) {
    out += part;
  }
  return out;
}

struct ReaderCase {
  const char* name;
  std::string bytes;
  State state;
  int status;  // when refused
};

TEST(RequestReaderTest, RefusesAsSoonAsALimitIsPassed) {
  const Limits limits;  // 16 KiB of header, 100 lines, 8 KiB a line, 64 KiB of body
  const std::vector<ReaderCase> cases = {
      {"plain GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", State::kDone, 0},
      {"header flood without end",
       "GET / HTTP/1.1\r\n" + Repeat("X-A: " + std::string(8000, 'a') + "\r\n", 300),
       State::kRefused, 431},
      {"101 header lines", "GET / HTTP/1.1\r\n" + Repeat("X-A: b\r\n", 101) + "\r\n",
       State::kRefused, 431},
      {"one line of 9000 bytes", "GET / HTTP/1.1\r\nX-A: " + std::string(9000, 'c') + "\r\n\r\n",
       State::kRefused, 431},
      {"target of 9000 bytes", "GET /" + std::string(9000, 'd') + " HTTP/1.1\r\n\r\n",
       State::kRefused, 414},
      {"Content-Length past the limit, no body sent",
       "POST / HTTP/1.1\r\nContent-Length: 268435456\r\n\r\n", State::kRefused, 413},
      {"chunked past the limit after 64 KiB",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Repeat("4000\r\n" + std::string(0x4000, 'e') + "\r\n", 8),
       State::kRefused, 413},
      {"one chunk of 256 MiB announced",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000\r\n", State::kRefused, 413},
      {"chunk extension flood",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(1 << 20, 'f'),
       State::kRefused, 400},
      {"body within the limit", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", State::kDone,
       0},
      {"a last chunk first, then a trailer",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: a\r\n\r\n", State::kDone, 0},
      {"two Authorization headers",
       "GET / HTTP/1.1\r\nAuthorization: NTLM a\r\nAuthorization: NTLM b\r\n\r\n", State::kRefused,
       400},
      {"Content-Length and chunked together",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       State::kRefused, 400},
      // RFC 9112 6.1: chunked is the one coding understood, alone and last; anything else is
      // 501, and any Transfer-Encoding in HTTP/1.0 is 400.
      {"unknown transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n",
       State::kRefused, 501},
      {"chunked, then identity",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", State::kRefused,
       501},
      {"gzip, then chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       State::kRefused, 501},
      {"chunked twice, on two lines (malformed)",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       State::kRefused, 400},
      {"chunked in another case, with blanks and an empty element",
       "POST / HTTP/1.1\r\nTransfer-Encoding:  , Chunked \r\n\r\n0\r\n\r\n", State::kDone, 0},
      {"Transfer-Encoding in HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", State::kRefused, 400},
      {"not HTTP", "\x16\x03\x01\x02\x01\x01\xfc\x03\x03\r\n\r\n", State::kRefused, 400},
  };
  for (const ReaderCase& c : cases) {
    for (size_t step : {size_t{1} << 16, size_t{7}, size_t{1}}) {
      if (step < 16 && c.bytes.size() > (1 << 18)) {
        continue;  // a few bytes at a time would take long; the big step crosses the same bounds
      }
      RequestReader reader(limits);
      const State state = Feed(reader, c.bytes, step, limits);
      EXPECT_EQ(state, c.state) << c.name << " step " << step;
      if (c.state == State::kRefused) {
        EXPECT_EQ(reader.status(), c.status)
            << c.name << " step " << step << ": " << reader.reason();
      }
    }
  }
}

TEST(RequestReaderTest, AHeaderPastTheLimitIsRefusedHoweverItsBytesAreSplit) {
  // Continuation lines (obs-fold) past 256 bytes: handed the first 256 bytes at once, the parser
  // took them for a whole header.
  Limits limits;
  limits.max_header_bytes = 256;
  limits.max_fields = 4;
  limits.max_line = 96;
  limits.max_target = 64;
  const std::string header =
      "CLfer-EGET / HTTP/1.1\r\nLost: .2: a\r\n\t o#~Zfer-EGET Lost: . :.2 o#>Zfer-EGE sToLt: "
      ".2: a\r\n\tost: .\r\n\ta\r\nT: T %x HTTP/1.0\r\nTransfer-Encoding: chunOST %x "
      "HTTP/0.0canpfer-Encoding: chunked HTTP/1.0\r\nTrans: a\r\n\tost ToL.:2 t: a\r\n\tost: "
      ".\r\n\ta\r\n\t\r\n\t:.2: a\r\n\tost: .\r\n\ta\r\n\t\r\n\r\n";
  ASSERT_GT(header.size(), limits.max_header_bytes);
  for (size_t step : {size_t{1} << 16, size_t{8}}) {
    RequestReader reader(limits);
    EXPECT_EQ(Feed(reader, header, step, limits), State::kRefused) << step;
    EXPECT_EQ(reader.status(), 431) << step;
  }
}

TEST(RequestReaderTest, KeepsWhatTheServerAnswersFrom) {
  const Limits limits;
  RequestReader reader(limits);
  const std::string two =
      "POST /x?y HTTP/1.1\r\nAuthorization: NTLM TlRMTVNTUAAB\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n"
      "GET /second HTTP/1.0\r\n\r\n";
  size_t fed = 0;
  ASSERT_EQ(Feed(reader, two, 5, limits, &fed), State::kDone);
  EXPECT_EQ(reader.request().method, "POST");
  EXPECT_EQ(reader.request().target, "/x?y");
  ASSERT_TRUE(reader.request().authorization);
  EXPECT_EQ(*reader.request().authorization, "NTLM TlRMTVNTUAAB");
  EXPECT_EQ(reader.request().body_bytes, 3u);
  EXPECT_TRUE(reader.request().keep_alive);
  reader.Next();
  // The start of the pipelined second request is already buffered; the rest follows.
  EXPECT_TRUE(reader.Started());
  ASSERT_EQ(Feed(reader, two, 5, limits, &fed), State::kDone);
  EXPECT_EQ(fed, two.size());
  EXPECT_EQ(reader.request().target, "/second");
  EXPECT_FALSE(reader.request().authorization);
  EXPECT_FALSE(reader.request().keep_alive);  // HTTP/1.0 without keep-alive
}

TEST(RequestReaderTest, EndOfInputMidRequestIsA400AndBeforeOneNothing) {
  const Limits limits;
  RequestReader idle(limits);
  EXPECT_EQ(idle.EndOfInput(), State::kRefused);
  EXPECT_EQ(idle.status(), 0);
  RequestReader half(limits);
  ASSERT_EQ(Feed(half, "GET / HTTP/1.1\r\nHost:", 64, limits), State::kNeedMore);
  EXPECT_EQ(half.EndOfInput(), State::kRefused);
  EXPECT_EQ(half.status(), 400);
}

TEST(SerializeAnswerTest, OneBlockWithLengthAndNoInjectedLines) {
  HttpAnswer answer;
  answer.status = 429;
  answer.headers = {
      {"Retry-After", "30"}, {"X-Bad", "a\r\nSet-Cookie: x"}, {"Content-Length", "1"}};
  answer.body = "slow down\n";
  EXPECT_EQ(SerializeAnswer(answer, false, true),
            "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 30\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
            "Connection: close\r\n\r\nslow down\n");
  EXPECT_EQ(SerializeAnswer(answer, true, false),
            "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 30\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n\r\n");
}

// ---------------------------------------------------------------------------------------------
// The server over loopback.

// The stub handler: answers "<n> <method> <target> <authorization or ->" where n counts the
// requests of the connection (kept in its state); special targets fail or close.
struct RequestCount final : ConnectionState {
  uint32_t n = 0;
};

HttpAnswer Stub(std::string_view method, std::string_view target,
                std::optional<std::string_view> authorization, std::string_view /*peer*/,
                std::unique_ptr<ConnectionState>& state,
                std::span<const uint8_t> /*tls_end_point*/) {
  if (target == "/bad_alloc") {
    throw std::bad_alloc();
  }
  if (target == "/throw") {
    throw std::runtime_error("stub");
  }
  if (!state) {
    state = std::make_unique<RequestCount>();
  }
  const uint32_t n = ++static_cast<RequestCount&>(*state).n;
  HttpAnswer answer;
  answer.status = 200;
  answer.body = std::to_string(n) + " " + std::string(method) + " " + std::string(target) + " " +
                (authorization ? std::string(*authorization) : std::string("-"));
  if (target == "/close") {
    answer.close = true;
  }
  if (target == "/busy") {
    answer.status = 429;
    answer.headers.emplace_back("Retry-After", "7");
  }
  return answer;
}

class ServerTest : public testing::Test {
 protected:
  void Start(ServerOptions options) {
    options.bind = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<Server>(options, Stub);
    std::string error;
    ASSERT_TRUE(server_->Listen(&error)) << error;
    thread_ = std::thread([this] { server_->Run(false); });
  }
  void TearDown() override {
    if (server_) {
      server_->Stop();
      thread_.join();
    }
  }

  int Connect() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server_->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  static void Send(int fd, const std::string& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  struct Response {
    int status = 0;
    std::string head;
    std::string body;
  };

  // Read reads `count` responses (fewer at end of input or timeout); *eof tells whether the
  // server closed the connection after them.
  static std::vector<Response> Read(int fd, size_t count, bool* eof = nullptr, bool head = false) {
    std::vector<Response> out;
    std::string data;
    bool closed = false;
    auto more = [&] {
      char chunk[4096];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed = true;
        return false;
      }
      data.append(chunk, static_cast<size_t>(n));
      return true;
    };
    while (out.size() < count) {
      size_t end = data.find("\r\n\r\n");
      while (end == std::string::npos && more()) {
        end = data.find("\r\n\r\n");
      }
      if (end == std::string::npos) {
        break;
      }
      Response r;
      r.head = data.substr(0, end + 2);
      r.status = std::stoi(r.head.substr(9, 3));
      const size_t at = r.head.find("Content-Length: ");
      const size_t length =
          at == std::string::npos || head ? 0 : std::stoul(r.head.substr(at + 16));
      while (data.size() < end + 4 + length && more()) {
      }
      r.body = data.substr(end + 4, length);
      data.erase(0, end + 4 + length);
      out.push_back(r);
    }
    if (eof) {
      if (!closed && data.empty()) {
        char byte = 0;
        closed = recv(fd, &byte, 1, 0) <= 0;
      }
      *eof = closed;
    }
    return out;
  }

  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Start({});
  const int fd = Connect();
  Send(fd,
       "GET /1 HTTP/1.1\r\nAuthorization: NTLM one\r\n\r\n"
       "POST /2 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
       "GET /3 HTTP/1.1\r\nAuthorization: NTLM three\r\n\r\n");
  const std::vector<Response> r = Read(fd, 3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].body, "1 GET /1 NTLM one");
  EXPECT_EQ(r[1].body, "2 POST /2 -");
  EXPECT_EQ(r[2].body, "3 GET /3 NTLM three");
  close(fd);
}

TEST_F(ServerTest, EachConnectionHasItsOwnState) {
  Start({});
  const int a = Connect();
  const int b = Connect();
  Send(a, "GET /a HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Read(a, 1).at(0).body, "1 GET /a -");
  Send(b, "GET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Read(b, 1).at(0).body, "1 GET /b -");
  Send(a, "GET /a HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Read(a, 1).at(0).body, "2 GET /a -");
  close(a);
  const int c = Connect();  // a new connection starts afresh
  Send(c, "GET /c HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Read(c, 1).at(0).body, "1 GET /c -");
  close(b);
  close(c);
}

TEST_F(ServerTest, CloseRetryAfterAndHeadAreHonoured) {
  Start({});
  const int fd = Connect();
  // HEAD: the length, no body.
  Send(fd, "HEAD /busy HTTP/1.1\r\n\r\n");
  std::vector<Response> r = Read(fd, 1, nullptr, true);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 429);
  EXPECT_NE(r[0].head.find("\r\nRetry-After: 7\r\n"), std::string::npos) << r[0].head;
  EXPECT_NE(r[0].head.find("\r\nContent-Length: 14\r\n"), std::string::npos) << r[0].head;
  Send(fd, "GET /close HTTP/1.1\r\n\r\n");
  bool eof = false;
  r = Read(fd, 1, &eof);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 200);
  EXPECT_EQ(r[0].body, "2 GET /close -");
  EXPECT_NE(r[0].head.find("\r\nConnection: close\r\n"), std::string::npos) << r[0].head;
  EXPECT_TRUE(eof);
  close(fd);
}

TEST_F(ServerTest, AFailingHandlerIsAnsweredAndTheServerGoesOn) {
  Start({});
  for (const auto& [target, status] : {std::pair{"/bad_alloc", 503}, std::pair{"/throw", 500}}) {
    const int fd = Connect();
    Send(fd, std::string("GET ") + target + " HTTP/1.1\r\n\r\n");
    bool eof = false;
    const std::vector<Response> r = Read(fd, 1, &eof);
    ASSERT_EQ(r.size(), 1u) << target;
    EXPECT_EQ(r[0].status, status) << target;
    EXPECT_TRUE(eof) << target;
    close(fd);
  }
  const int fd = Connect();
  Send(fd, "GET /after HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Read(fd, 1).at(0).status, 200);
  close(fd);
}

TEST_F(ServerTest, LimitsAreAnsweredWithTheirStatusAndAClose) {
  Start({});
  const std::vector<std::pair<std::string, int>> cases = {
      {"GET / HTTP/1.1\r\n" + Repeat("X-A: " + std::string(1000, 'a') + "\r\n", 64), 431},
      {"POST / HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n", 413},
      {"BREW\r\n\r\n", 400},
      // Framing the server cannot trust: the body must not be read as the next request.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", 501},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
  };
  for (const auto& [bytes, status] : cases) {
    const int fd = Connect();
    Send(fd, bytes);
    bool eof = false;
    const std::vector<Response> r = Read(fd, 1, &eof);
    ASSERT_EQ(r.size(), 1u) << status;
    EXPECT_EQ(r[0].status, status);
    EXPECT_TRUE(eof) << status;
    close(fd);
  }
}

TEST_F(ServerTest, ARequestHasOneDeadlineHoweverSlowlyItsBytesCome) {
  ServerOptions options;
  options.request_timeout = std::chrono::milliseconds(600);
  options.idle_timeout = std::chrono::milliseconds(300);
  Start(options);
  // One byte every 100 ms: each recv is quick, the request is not.
  const int slow = Connect();
  const std::string request = "GET / HTTP/1.1\r\nX-Slow: " + std::string(40, 's') + "\r\n\r\n";
  const auto started = std::chrono::steady_clock::now();
  bool closed = false;
  for (char byte : request) {
    if (send(slow, &byte, 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bool eof = false;
  const std::vector<Response> answered = Read(slow, 1, &eof);
  EXPECT_TRUE(closed || (answered.empty() && eof));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  close(slow);
  // A connection that sends nothing is closed after the idle timeout.
  const int idle = Connect();
  EXPECT_TRUE(Read(idle, 1, &eof).empty());
  EXPECT_TRUE(eof);
  close(idle);
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitGet503AtOnce) {
  ServerOptions options;
  options.max_connections = 2;
  Start(options);
  const int a = Connect();
  const int b = Connect();
  Send(a, "GET / HTTP/1.1\r\n\r\n");
  Send(b, "GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(Read(a, 1).size(), 1u);
  ASSERT_EQ(Read(b, 1).size(), 1u);
  const int c = Connect();
  Send(c, "GET / HTTP/1.1\r\n\r\n");
  const std::vector<Response> r = Read(c, 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 503);
  close(a);
  close(b);
  close(c);
}

// Connections from one address are spread over the io threads; the address's count is one for
// all of them, and a slot freed on one thread serves a connection on another.
TEST_F(ServerTest, ThePerAddressLimitHoldsAcrossIoThreads) {
  ServerOptions options;
  options.threads = 4;
  options.max_connections_per_address = 3;
  Start(options);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(Connect());
    Send(held.back(), "GET / HTTP/1.1\r\n\r\n");
    const std::vector<Response> r = Read(held.back(), 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 200) << "connection " << i;
  }
  for (int i = 0; i < 4; ++i) {  // whichever thread takes them, every one is beyond the limit
    const int extra = Connect();
    Send(extra, "GET / HTTP/1.1\r\n\r\n");
    const std::vector<Response> r = Read(extra, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 503) << "extra connection " << i;
    close(extra);
  }
  close(held.back());
  held.pop_back();
  // The closed connection's slot is freed once the server has seen it go.
  int status = 0;
  for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
    const int next = Connect();
    Send(next, "GET / HTTP/1.1\r\n\r\n");
    const std::vector<Response> r = Read(next, 1);
    status = r.empty() ? 0 : r[0].status;
    if (status == 200) {
      held.push_back(next);
    } else {
      close(next);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_EQ(status, 200);
  for (const int fd : held) {
    close(fd);
  }
}

// Each allocation the server makes to accept a connection and answer its request fails in turn:
// that connection may be answered or dropped, the server lives on, and the next connection is
// served. (Creating a net::strand crashed when its allocations failed; a failure while Asio
// registered an accepted socket stopped the accepting.) The served connections stay open, so that
// each accept needs a fresh socket registration.
TEST_F(ServerTest, EachFailedAllocationOfAConnectionCostsAtMostThatConnection) {
  failing_new::exempt_this_thread = true;
  ServerOptions options;
  options.threads = 1;
  options.idle_timeout = std::chrono::seconds(60);
  Start(options);
  std::vector<int> open;
  for (long n = 1; n <= 40; ++n) {
    const int held = Connect();
    Send(held, "GET /held HTTP/1.1\r\n\r\n");
    ASSERT_EQ(Read(held, 1).size(), 1u) << "allocation " << n;
    open.push_back(held);
    failing_new::Arm(n);
    const int fd = Connect();
    Send(fd, "GET /failing HTTP/1.1\r\nConnection: close\r\n\r\n");
    Read(fd, 1);  // an answer, or the connection closed: either is fine
    close(fd);
    failing_new::Arm(0);
    const int next = Connect();
    Send(next, "GET /next HTTP/1.1\r\n\r\n");
    const std::vector<Response> r = Read(next, 1);
    ASSERT_EQ(r.size(), 1u) << "after failing allocation " << n;
    EXPECT_EQ(r[0].status, 200);
    open.push_back(next);
  }
  for (const int fd : open) {
    close(fd);
  }
}

TEST(ServerListenTest, ATakenPortIsAnError) {
  // The port's holder allows sharing it: a server that asked for SO_REUSEPORT too would get it.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t length = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  ServerOptions options;
  options.port = ntohs(addr.sin_port);
  Server server(options, Stub);
  std::string error;
  EXPECT_FALSE(server.Listen(&error));
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  close(fd);
}

TEST(ServerListenTest, StopEndsRun) {
  Server server({}, Stub);
  std::string error;
  ASSERT_TRUE(server.Listen(&error)) << error;
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    server.Run(false);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.Stop();
  runner.join();
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace host::http
