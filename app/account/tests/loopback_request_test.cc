/*
 * Tests the incremental reader of an HTTP request head: bytes go in through Feed, which answers
 * that it needs more, is complete, or has given up on a malformed or too large head. One table of
 * requests is fed both whole and one byte at a time, so a verdict may not depend on how the bytes
 * were split. The other tests cover the parsed request, the bytes after the head and the size cap.
 */
#include "app/account/loopback_request.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

namespace kivovpn::app {
namespace {

// Returns a view without copying, so the text must outlive the Feed call it is passed to.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

constexpr std::string_view kHost = "Host: 127.0.0.1:50000\r\n";

// Adds the line end of the request line and the blank line that closes the head. The headers must
// bring their own CRLF, which lets a case break exactly one of them.
std::string Head(std::string_view request_line, std::string_view headers = kHost) {
  return std::string(request_line) + "\r\n" + std::string(headers) + "\r\n";
}

struct Case {
  std::string name;
  std::string bytes;
  LoopbackReadState state;
};

std::vector<Case> Cases() {
  const std::string line_of = "GET /";  // + target filler + " HTTP/1.1" makes a line
  // The size counts the CRLF, as the cap does, but the CRLF is left for Head to add. For 20 bytes,
  // 5 of start and 11 of version with CRLF leave 4 filler letters: 18 bytes here, 20 once Head has
  // ended the line.
  const auto line_with_size = [&](size_t with_crlf) {
    return line_of +
           std::string(with_crlf - line_of.size() - std::string(" HTTP/1.1\r\n").size(), 'a') +
           " HTTP/1.1";
  };
  // The 4 bytes taken off are the two CRLFs that end the head. The start is 46 bytes long, so a
  // total of 100 gets 50 filler letters. A total below 50 would wrap the unsigned subtraction.
  const auto head_with_size = [&](size_t total) {
    const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1:50000\r\nX-Pad: ";
    return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
  };
  // The cases with a NUL give the length of the literal (17 and 9 bytes), because a string built
  // from a bare pointer would end at the NUL and the case would test something else.
  return {
      {"plain GET", Head("GET /auth/callback?state=a&code=b HTTP/1.1"),
       LoopbackReadState::kComplete},
      {"HTTP/1.0", Head("GET / HTTP/1.0"), LoopbackReadState::kComplete},
      {"no headers at all", "GET / HTTP/1.1\r\n\r\n", LoopbackReadState::kComplete},
      {"empty header value", Head("GET / HTTP/1.1", "X-Empty:\r\n"), LoopbackReadState::kComplete},
      {"obs-text in a value", Head("GET / HTTP/1.1", "X-Name: caf\xc3\xa9\r\n"),
       LoopbackReadState::kComplete},
      {"request line at its cap", Head(line_with_size(kMaxLoopbackRequestLine)),
       LoopbackReadState::kComplete},
      {"request line one past its cap", Head(line_with_size(kMaxLoopbackRequestLine + 1)),
       LoopbackReadState::kTooLarge},
      {"head at its cap", head_with_size(kMaxLoopbackRequestHead), LoopbackReadState::kComplete},
      {"head one past its cap", head_with_size(kMaxLoopbackRequestHead + 1),
       LoopbackReadState::kTooLarge},
      {"bare LF after the request line", "GET / HTTP/1.1\n" + std::string(kHost) + "\r\n",
       LoopbackReadState::kMalformed},
      {"bare LF after a header", "GET / HTTP/1.1\r\nHost: 127.0.0.1:50000\n\r\n",
       LoopbackReadState::kMalformed},
      {"bare LF ends the head", "GET / HTTP/1.1\r\nHost: 127.0.0.1:50000\r\n\n",
       LoopbackReadState::kMalformed},
      {"CR inside a line", Head("GET / HTTP/1.1", "X-A: a\rb\r\n"), LoopbackReadState::kMalformed},
      {"folded header", Head("GET / HTTP/1.1", "X-A: a\r\n b\r\n"), LoopbackReadState::kMalformed},
      {"folded with a tab", Head("GET / HTTP/1.1", "X-A: a\r\n\tb\r\n"),
       LoopbackReadState::kMalformed},
      {"NUL in the target", Head(std::string("GET /a\0b HTTP/1.1", 17)),
       LoopbackReadState::kMalformed},
      {"NUL in a value", Head("GET / HTTP/1.1", std::string("X-A: a\0\r\n", 9)),
       LoopbackReadState::kMalformed},
      {"second Host", Head("GET / HTTP/1.1", std::string(kHost) + "host: 127.0.0.1:50000\r\n"),
       LoopbackReadState::kMalformed},
      {"header without a colon", Head("GET / HTTP/1.1", "Host 127.0.0.1\r\n"),
       LoopbackReadState::kMalformed},
      {"space before the colon", Head("GET / HTTP/1.1", "Host : 127.0.0.1:50000\r\n"),
       LoopbackReadState::kMalformed},
      {"control character in a value", Head("GET / HTTP/1.1", "X-A: a\x01\r\n"),
       LoopbackReadState::kMalformed},
      {"two spaces in the request line", Head("GET  / HTTP/1.1"), LoopbackReadState::kMalformed},
      {"no version", Head("GET /"), LoopbackReadState::kMalformed},
      {"another version", Head("GET / HTTP/2.0"), LoopbackReadState::kMalformed},
      {"method with a separator", Head("GE(T / HTTP/1.1"), LoopbackReadState::kMalformed},
      {"empty request line", "\r\nGET / HTTP/1.1\r\n\r\n", LoopbackReadState::kMalformed},
      {"byte above ASCII in the target", Head("GET /\xc3\xa9 HTTP/1.1"),
       LoopbackReadState::kMalformed},
      {"head not ended", "GET / HTTP/1.1\r\nHost: 127.0.0.1:50000\r\n",
       LoopbackReadState::kNeedMore},
      {"request line not ended", "GET / HTTP/1.1\r", LoopbackReadState::kNeedMore},
  };
}

TEST(LoopbackRequestReader, TableAtOnceAndByteByByte) {
  for (const Case& c : Cases()) {
    LoopbackRequestReader whole;
    EXPECT_EQ(whole.Feed(Bytes(c.bytes)), c.state) << c.name;

    LoopbackRequestReader bytewise;
    LoopbackReadState state = LoopbackReadState::kNeedMore;
    for (const char byte : c.bytes) {
      state = bytewise.Feed(Bytes(std::string_view(&byte, 1)));
      // Stops at the first verdict, which for a malformed request can come well before its last
      // byte. A request that is still incomplete runs through to the end and keeps kNeedMore.
      if (state != LoopbackReadState::kNeedMore) break;
    }
    EXPECT_EQ(state, c.state) << c.name << " (byte by byte)";
  }
}

TEST(LoopbackRequestReader, GivesTheHeadAndKeepsNothingAfterIt) {
  LoopbackRequestReader reader;
  const std::string head =
      "GET /auth/callback?state=s&code=c HTTP/1.1\r\nHOST:\t 127.0.0.1:50000 \r\n"
      "User-Agent: fake\r\n\r\n";
  // The first 20 bytes end just after "?s", so the target itself is split between two calls.
  ASSERT_EQ(reader.Feed(Bytes(head.substr(0, 20))), LoopbackReadState::kNeedMore);
  ASSERT_EQ(reader.Feed(Bytes(head.substr(20) + "BODY")), LoopbackReadState::kComplete);
  EXPECT_EQ(reader.Feed(Bytes("MORE")), LoopbackReadState::kComplete);
  // BODY arrives in the same call as the end of the head and MORE after completion; both are
  // counted, 4 + 4, and neither changes the request.
  EXPECT_EQ(reader.trailing_bytes(), 8u);
  const LoopbackRequest& request = reader.request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/auth/callback?state=s&code=c");
  EXPECT_EQ(request.version, "HTTP/1.1");
  ASSERT_EQ(request.headers.size(), 2u);
  // Sent as HOST with a tab and a space before the value and a space after it: the lookup ignores
  // case and the value comes back trimmed.
  EXPECT_EQ(request.Header("host"), "127.0.0.1:50000");
  EXPECT_EQ(request.Header("user-agent"), "fake");
  EXPECT_EQ(request.Header("cookie"), std::nullopt);
}

TEST(LoopbackRequestReader, AMegabyteOfHeadersStopsAtTheCap) {
  LoopbackRequestReader reader;
  ASSERT_EQ(reader.Feed(Bytes("GET / HTTP/1.1\r\n")), LoopbackReadState::kNeedMore);
  const std::string line = "X-Junk: " + std::string(1000, 'j') + "\r\n";
  size_t fed = 0;
  LoopbackReadState state = LoopbackReadState::kNeedMore;
  // The megabyte bound ends the loop even if the reader never refuses, so that mistake shows up as
  // a failed check and not as a hang.
  while (fed < 1048576 && state == LoopbackReadState::kNeedMore) {
    state = reader.Feed(Bytes(line));
    fed += line.size();
  }
  EXPECT_EQ(state, LoopbackReadState::kTooLarge);
  // The line that crosses the cap is counted in full (1010 bytes), so the total may pass the cap
  // by at most one line.
  EXPECT_LE(fed, kMaxLoopbackRequestHead + line.size());
  EXPECT_EQ(reader.Room(), 0u);
}

}  // namespace
}  // namespace kivovpn::app
