// libFuzzer target over veskar-ntlm-auth's YR/KK line protocols (squid-2.5-ntlmssp and, by the
// first byte's choice, gss-spnego's answers and continuing KK): the input is a stream of request
// lines on the helper's standard input, judged (by the first byte's choice) either by
// a checking stand-in or by the host's real NTLMSSP acceptor over the real libveskar.so. It aborts
// unless every request line gets exactly one answer line, each answer is one of TT/AF/NA/BH (or
// OK/ERR in the key-value style) with no control character in it, and a KK only reaches the
// stand-in after a challenged YR.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "acceptor/acceptor.h"
#include "base/directory.h"
#include "base/log.h"
#include "framework.h"
#include "ntlm-auth/acceptor_side.h"
#include "ntlm-auth/squid_protocol.h"

namespace {

namespace hh = host::helper;

void Require(bool ok, const char* what) {
  if (!ok) {
    (void)std::fprintf(stderr, "helper line invariant violated: %s\n", what);
    std::abort();
  }
}

// A token side that challenges NEGOTIATE-looking tokens and judges the rest by their length, and
// checks that an AUTHENTICATE arrives only after a challenge.
class CheckingSide : public hh::TokenSide {
 public:
  explicit CheckingSide(bool spnego) : spnego_(spnego) {}
  hh::TokenAnswer Negotiate(std::string_view base64) override {
    hh::TokenAnswer a;
    challenged_ = false;
    if (base64.empty() || base64.substr(0, 10) == "TlRMTVNTUA") {
      a.kind = hh::TokenAnswer::Kind::kChallenge;
      a.token = "TlRMTVNTUAACAAAA";
      challenged_ = true;
    } else {
      a.kind =
          base64.size() % 5 == 0 ? hh::TokenAnswer::Kind::kError : hh::TokenAnswer::Kind::kBadToken;
      a.reason = std::string("bad\n\x01 token ") + std::string(base64.substr(0, 8));
    }
    return a;
  }
  hh::TokenAnswer Authenticate(std::string_view base64) override {
    Require(challenged_, "KK reached the token side without a challenge");
    challenged_ = false;
    hh::TokenAnswer a;
    switch (base64.size() % 4) {
      case 0:
        a.kind = hh::TokenAnswer::Kind::kAuthenticated;
        a.user = "Dom\\U\"s\r\ner " + std::string(base64.substr(0, 6));
        break;
      case 1:
        a.kind = hh::TokenAnswer::Kind::kRefused;
        a.reason = "NT_STATUS_LOGON_FAILURE\n";
        break;
      case 2:
        a.kind = hh::TokenAnswer::Kind::kChallenge;  // a NEGOTIATE in KK; gss-spnego goes on
        a.token = "TlRMTVNTUAACAAAA";
        challenged_ = spnego_;
        break;
      default:
        a.kind = hh::TokenAnswer::Kind::kBadToken;
        a.reason = "bad token";
        break;
    }
    return a;
  }
  void Forget() override { challenged_ = false; }

 private:
  bool spnego_;
  bool challenged_ = false;
};

void CheckAnswers(const std::string& out, size_t requests, hh::AnswerStyle style) {
  size_t lines = 0;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    Require(end != std::string::npos, "an answer without its line end");
    const std::string_view answer(out.data() + start, end - start);
    for (char c : answer) {
      const auto u = static_cast<unsigned char>(c);
      Require(u >= 0x20 && u != 0x7f, "a control character in an answer");
    }
    const bool kv = style == hh::AnswerStyle::kKeyValue;
    const bool known = answer.substr(0, 3) == "TT " || answer.substr(0, 3) == "BH " ||
                       (kv ? answer.substr(0, 3) == "OK " || answer.substr(0, 4) == "ERR "
                           : answer.substr(0, 3) == "AF " || answer.substr(0, 3) == "NA ");
    Require(known, "an answer the protocol does not have");
    ++lines;
    start = end + 1;
  }
  Require(lines == requests, "not one answer per request line");
}

// The real acceptor's context: the built-in directory and the method, loaded once.
const host::ntlmssp::AcceptorContext& RealContext() {
  static const host::Directory directory = host::BuiltInDirectory();
  static const std::unique_ptr<framework::MethodLibrary> method = [] {
    std::string error;
    auto lib = framework::MethodLibrary::Load(VESKAR_LIBRARY_PATH, &error);
    if (!lib) {
      (void)std::fprintf(stderr, "cannot load %s: %s\n", VESKAR_LIBRARY_PATH, error.c_str());
      std::abort();
    }
    return lib;
  }();
  static host::acceptor::InProcessLoginService service(directory, *method);
  static const host::ntlmssp::AcceptorContext context = [] {
    host::ntlmssp::AcceptorContext c;
    c.level = 3;
    c.service = &service;
    return c;
  }();
  return context;
}

}  // namespace

// Every BH answer writes a log line; millions of them would only slow the run.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  host::log::SetEnabled(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const hh::AnswerStyle style =
      (data[0] & 1) != 0 ? hh::AnswerStyle::kKeyValue : hh::AnswerStyle::kClassic;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t requests = 0;
  for (char c : input) {
    requests += c == '\n' ? 1 : 0;
  }
  if (!input.empty() && input.back() != '\n') {
    ++requests;  // a last line without its line end is answered too
  }
  std::FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  char* buffer = nullptr;
  size_t length = 0;
  std::FILE* out = open_memstream(&buffer, &length);
  if (in == nullptr || out == nullptr) {
    std::abort();
  }
  const bool spnego = (data[0] & 4) != 0;
  CheckingSide checking(spnego);
  std::unique_ptr<hh::AcceptorSide> real;
  hh::TokenSide* side = &checking;
  if ((data[0] & 2) != 0) {
    real = std::make_unique<hh::AcceptorSide>(RealContext(), "fuzz");
    side = real.get();
  }
  hh::TokenProtocol protocol(*side, style,
                             spnego ? hh::Dialect::kGssSpnego : hh::Dialect::kNtlmssp);
  Require(input.empty() || hh::ServeLines(in, out, protocol) == 0, "ServeLines failed");
  (void)std::fclose(in);
  (void)std::fclose(out);
  const std::string answers(buffer, length);
  free(buffer);  // NOLINT: open_memstream's buffer
  CheckAnswers(answers, requests, style);
  return 0;
}
