// The browser sign-in's attempt on its real loopback server, with a browser stand-in on a thread
// of its own and the attempt's time virtual.
#include "app/account/browser_auth.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "app/account/browser_auth_page.h"
#include "app/account/testing/loopback_browser.h"
#include "app/runtime/detach.h"
#include "app/runtime/testing/callback_random_source.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/virtual_timer_service.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/ipc/testing/test_child.h"

namespace kivovpn::app {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackBrowser;
using testing::RawReply;
using testing::TurnLoopUntil;

// A canonical code as the portal hands it out.
constexpr std::string_view kCode = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

// Makes a plain copy of the secret so that it can be compared and printed.
std::string Text(const platform::SecretBytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Another account of the machine, which can read the sign-in's address from the browser's
// command line.
constexpr uint32_t kOtherUid = 4242;

// In a child process (no Qt there): sends each request on a connection of its own to
// 127.0.0.1:port and counts the connections the server closed without a byte of answer.
uint32_t UnansweredRequests(uint16_t port, const std::vector<std::string>& requests) {
  uint32_t unanswered = 0;
  for (const std::string& request : requests) {
    const platform::UniqueHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection is left out of the count. The caller expects the count to equal the
    // number of requests, so that comparison also proves that the child got through to the server
    // each time.
    if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      continue;
    }
    // The server may have closed already: then the send fails, and the read tells the same.
    (void)::send(socket.Get(), request.data(), request.size(), MSG_NOSIGNAL);
    // A bound only: the server closes the connection as soon as its loop accepts it.
    pollfd wait{.fd = socket.Get(), .events = POLLIN, .revents = 0};
    // A wait that runs out is not counted either: a connection still open after 10 seconds was not
    // closed by the server.
    if (::poll(&wait, 1, 10000) != 1) continue;
    char byte = 0;
    const ssize_t got = ::recv(socket.Get(), &byte, 1, 0);
    // Zero bytes means an orderly close. A close while request bytes still lie unread sends a
    // reset instead, which shows up here as ECONNRESET and counts the same. A received byte is an
    // answer and does not count.
    if (got == 0 || (got < 0 && errno == ECONNRESET)) ++unanswered;
  }
  return unanswered;
}

// What the attempt's result came to, watched from a detached task.
struct ResultWatch {
  // Set last, so a test that sees it true can read the code or the failure without a further wait.
  bool done = false;
  std::string code;
  std::string failure;  // the BrowserAuthException's code
};

// Both parameters are taken by value and live in the coroutine's frame, so the detached task can
// still write to the watch after the test has let go of its own pointer.
QCoro::Task<> Watch(QCoro::Task<platform::SecretBytes> result, std::shared_ptr<ResultWatch> watch) {
  try {
    watch->code = Text(co_await std::move(result));
  } catch (const BrowserAuthException& e) {
    watch->failure = e.code();
  }
  // Reached after a code or a BrowserAuthException. Any other exception leaves the coroutine
  // before this line, so done stays false and the test's wait fails instead of passing on an empty
  // result.
  watch->done = true;
}

class BrowserAuthTest : public ::testing::Test {
 protected:
  BrowserAuthTest() {
    testing::RequireCoreApplication();
    // The attempt has to be started before the browser is made, because the port is known only
    // from then on.
    attempt_ = auth_.Start();
    browser_ = std::make_unique<LoopbackBrowser>(attempt_->port());
    Detach("test", Watch(attempt_->Result(), watch_));
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(attempt_->port()); }
  // The attempt throws here once a denial or a cancel has discarded its proofs, so requests that
  // carry the state must be built before that.
  std::string State() const { return Text(attempt_->state()); }
  std::string Request(std::string target, std::string headers = {},
                      std::string method = "GET") const {
    // Each line passed in headers must bring its own CRLF. The final CRLF is the empty line that
    // ends the head, so without extra headers the Host line is followed directly by it.
    return method + " " + target + " HTTP/1.1\r\nHost: " + Host() + "\r\n" + headers + "\r\n";
  }
  std::string ValidCallback() const {
    return Request("/auth/callback?state=" + State() + "&code=" + std::string(kCode));
  }
  std::string Page(BrowserAuthPageKind kind) const {
    return BrowserAuthPage(DefaultBrowserAuthPageTexts(), kind);
  }

  // The portal's callback still gets its page, and the attempt its code.
  void ExpectRealCallbackSucceeds() {
    const RawReply reply = browser_->Exchange(ValidCallback());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, Page(BrowserAuthPageKind::kReceived));
    // An ASSERT that fails in this helper leaves the helper alone and the calling test runs on,
    // which is why the tests call it near their end or wait again themselves.
    ASSERT_TRUE(TurnLoopUntil([&] { return watch_->done; }));
    EXPECT_EQ(watch_->code, kCode);
    EXPECT_EQ(watch_->failure, "");
  }

  testing::VirtualClock clock_;
  testing::VirtualTimerService timers_{clock_};
  uint8_t next_byte_ = 0;
  testing::CallbackRandomSource random_{[this](std::span<uint8_t> out) {
    // Bytes count up across draws: the first 32-byte draw gets 0 to 31 and the next 32 to 63. This
    // makes both proofs predictable and shows the order in which they were drawn.
    for (uint8_t& byte : out) byte = next_byte_++;
    return true;
  }};
  BrowserAuth auth_{timers_, clock_, random_};
  std::unique_ptr<BrowserAuthAttempt> attempt_;
  std::unique_ptr<LoopbackBrowser> browser_;
  std::shared_ptr<ResultWatch> watch_ = std::make_shared<ResultWatch>();
};

TEST_F(BrowserAuthTest, TheProofsAndAddresses) {
  // The state is drawn first, then the verifier.
  EXPECT_EQ(State(), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  // The second draw begins with the bytes 0x20, 0x21, 0x22, which encode to ICEi. Swapped draws
  // would exchange this text with the state's.
  EXPECT_EQ(Text(attempt_->code_verifier()), "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8");
  EXPECT_EQ(attempt_->code_challenge(), PkceChallenge(attempt_->code_verifier()));
  EXPECT_GE(attempt_->port(), 1024);
  EXPECT_EQ(attempt_->redirect_uri(),
            "http://127.0.0.1:" + std::to_string(attempt_->port()) + "/auth/callback");
  // The redirect address travels as a query value, so its colons and slashes must be
  // percent-encoded. The state and the challenge are base64url text and need no encoding.
  EXPECT_EQ(Text(attempt_->AuthorizationUri("https://portal.lab.test/desktop/connect")),
            "https://portal.lab.test/desktop/connect?client_id=kivovpn-windows&redirect_uri="
            "http%3A%2F%2F127.0.0.1%3A" +
                std::to_string(attempt_->port()) + "%2Fauth%2Fcallback&state=" + State() +
                "&code_challenge=" + attempt_->code_challenge() + "&code_challenge_method=S256");
  // The attempt appends its own query, so an address that already has one is refused rather than
  // given a second question mark.
  EXPECT_THROW(attempt_->AuthorizationUri("https://portal.lab.test/desktop/connect?a=b"),
               std::invalid_argument);
}

TEST_F(BrowserAuthTest, EveryBadCallbackGetsItsAnswerAndTheAttemptKeepsWaiting) {
  const std::string state = "state=" + State();
  const std::string code = "code=" + std::string(kCode);
  const std::string query = state + "&" + code;
  const std::string target = "/auth/callback?" + query;
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  // Each case departs from the valid callback and keeps the right state where it has one. The long
  // target adds 3 characters for &p= and fills the rest, so it comes to exactly 2,049. The NUL
  // case gives its length of 10, because a string built from the literal alone would end at the
  // NUL. The non-canonical code ends in l, whose value 37 is not a multiple of four.
  const std::vector<Case> cases = {
      {"POST", Request(target, {}, "POST"), 405},
      {"2,049-character target",
       Request(target + "&p=" + std::string(2049 - target.size() - 3, 'p')), 400},
      {"request line over its cap", Request(target + "&p=" + std::string(4096, 'p')), 400},
      {"absolute form", Request("http://" + Host() + target), 400},
      {"authority form", Request("//x" + target), 400},
      {"another path", Request("/auth/other?" + query), 400},
      {"host localhost",
       "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(attempt_->port()) +
           "\r\n\r\n",
       400},
      {"host without port", "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"host twice", Request(target, "Host: " + Host() + "\r\n"), 400},
      {"three parameters", Request(target + "&x=1"), 400},
      {"state twice", Request("/auth/callback?" + state + "&" + state), 400},
      {"non-canonical code",
       Request("/auth/callback?" + state + "&code=" + std::string(kCode.substr(0, 42)) + "l"), 400},
      {"another error", Request("/auth/callback?" + state + "&error=server_error"), 400},
      {"bare LF", "GET " + target + " HTTP/1.1\nHost: " + Host() + "\r\n\r\n", 400},
      {"NUL", Request(target, std::string("X-A: a\0b\r\n", 10)), 400},
      {"folded header", Request(target, "X-A: a\r\n b\r\n"), 400},
  };
  // All cases run against the same attempt, so one that ended it or used up its state would also
  // fail the cases after it and the valid callback at the end.
  for (const Case& c : cases) {
    const RawReply reply = browser_->Exchange(c.bytes);
    EXPECT_TRUE(reply.complete) << c.name;
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, Page(BrowserAuthPageKind::kInvalid)) << c.name;
    // Header gives nullopt for a header that is absent, so this checks both that 405 names GET and
    // that the 400 answers carry no Allow header.
    EXPECT_EQ(reply.Header("allow"),
              c.status == 405 ? std::optional<std::string>("GET") : std::nullopt)
        << c.name;
    EXPECT_FALSE(attempt_->finished()) << c.name;
  }
  EXPECT_FALSE(watch_->done);

  const RawReply reply = browser_->Exchange(ValidCallback());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, Page(BrowserAuthPageKind::kReceived));
  const std::pair<std::string_view, std::string_view> kHeaders[] = {
      {"content-type", "text/html; charset=utf-8"},
      {"connection", "close"},
      {"cache-control", "no-store"},
      {"pragma", "no-cache"},
      {"referrer-policy", "no-referrer"},
      {"x-content-type-options", "nosniff"},
      {"content-security-policy",
       "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
       "frame-ancestors 'none'"},
  };
  for (const auto& [name, value] : kHeaders) EXPECT_EQ(reply.Header(name), value) << name;
  ASSERT_TRUE(TurnLoopUntil([&] { return watch_->done; }));
  EXPECT_EQ(watch_->code, kCode);
  // The proofs stay for the exchange.
  EXPECT_EQ(Text(attempt_->code_verifier()), "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8");

  // Finished: the server is closed, and a request that still reaches the attempt gets 410.
  EXPECT_EQ(browser_->Open(), std::nullopt);
  // No connection can be opened any more, so the request is parsed here and handed straight to
  // Answer. The reader must report a complete head before its request is used.
  LoopbackRequestReader reader;
  const std::string again = ValidCallback();
  ASSERT_EQ(reader.Feed({reinterpret_cast<const uint8_t*>(again.data()), again.size()}),
            LoopbackReadState::kComplete);
  const LoopbackReply late = attempt_->Answer(reader.request(), "127.0.0.1");
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(late.page, Page(BrowserAuthPageKind::kInvalid));
}

// With the fixture's own watch this makes three waiters: two registered before the callback and
// one that asks after the code has been delivered. The code must therefore be kept and copied out,
// not moved to the first waiter.
TEST_F(BrowserAuthTest, EveryWaiterGetsTheCodeBeforeAndAfterItSettled) {
  const auto early = std::make_shared<ResultWatch>();
  Detach("test", Watch(attempt_->Result(), early));
  ExpectRealCallbackSucceeds();
  ASSERT_TRUE(TurnLoopUntil([&] { return early->done; }));
  EXPECT_EQ(early->code, kCode);
  const auto late = std::make_shared<ResultWatch>();
  Detach("test", Watch(attempt_->Result(), late));
  ASSERT_TRUE(TurnLoopUntil([&] { return late->done; }));
  EXPECT_EQ(late->code, kCode);
  EXPECT_EQ(late->failure, "");
}

TEST_F(BrowserAuthTest, DenialShowsTheDeniedPageAndDiscardsTheProofs) {
  // The error stands before the state here, while the valid callback puts the state first, so the
  // order of the two parameters does not matter.
  const RawReply reply =
      browser_->Exchange(Request("/auth/callback?error=access_denied&state=" + State()));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, Page(BrowserAuthPageKind::kDenied));
  ASSERT_TRUE(TurnLoopUntil([&] { return watch_->done; }));
  EXPECT_EQ(watch_->failure, kBrowserAuthDenied);
  EXPECT_EQ(watch_->code, "");
  // The result fails as denied, but asking for a discarded proof reports canceled. A caller that
  // tells the outcomes apart has to look at the result and not at the proofs.
  try {
    attempt_->code_verifier();
    ADD_FAILURE() << "the verifier outlived the denial";
  } catch (const BrowserAuthException& e) {
    EXPECT_EQ(e.code(), kBrowserAuthCanceled);
    EXPECT_STREQ(e.what(), "BrowserAuthException(browser_auth_canceled)");
  }
  EXPECT_THROW(attempt_->state(), BrowserAuthException);
  EXPECT_THROW(attempt_->code_challenge(), BrowserAuthException);
  EXPECT_EQ(browser_->Open(), std::nullopt);
}

TEST_F(BrowserAuthTest, TheDeadlineEndsTheAttemptAt600Seconds) {
  // Stops one millisecond short of the deadline. The bad request sent at that moment is still
  // answered, and it must not push the deadline back, as the next millisecond ends the attempt.
  timers_.Advance(600s - 1ms);
  EXPECT_FALSE(watch_->done);
  EXPECT_EQ(browser_->Exchange(Request("/auth/other")).status, 400);
  timers_.Advance(1ms);
  ASSERT_TRUE(TurnLoopUntil([&] { return watch_->done; }));
  EXPECT_EQ(watch_->failure, kBrowserAuthTimeout);
  EXPECT_TRUE(attempt_->finished());
  EXPECT_EQ(browser_->Open(), std::nullopt);
  EXPECT_THROW(attempt_->code_verifier(), BrowserAuthException);
  // A late cancel changes nothing: the first settlement wins.
  attempt_->Cancel();
  EXPECT_EQ(watch_->failure, kBrowserAuthTimeout);
}

TEST_F(BrowserAuthTest, CancelClosesTheServerAndFailsTheResult) {
  const std::optional<int> waiting = browser_->Open();
  ASSERT_TRUE(waiting);
  // Connecting succeeds before the server's loop has accepted the connection. The head timer
  // exists only after that, so the test waits for it to be sure that Cancel meets an accepted
  // connection.
  ASSERT_TRUE(TurnLoopUntil([&] { return timers_.PendingTimers() == 2; }));  // deadline, head
  attempt_->Cancel();
  // Checked before the loop turns again: Cancel itself must drop both the deadline and the head
  // timer, not leave them to later clean-up.
  EXPECT_EQ(timers_.PendingTimers(), 0u);
  EXPECT_TRUE(browser_->Closed(*waiting));
  EXPECT_EQ(browser_->Open(), std::nullopt);
  ASSERT_TRUE(TurnLoopUntil([&] { return watch_->done; }));
  EXPECT_EQ(watch_->failure, kBrowserAuthCanceled);
  EXPECT_THROW(attempt_->state(), BrowserAuthException);
}

TEST_F(BrowserAuthTest, SlowlorisIsClosedTenSecondsAfterAccept) {
  const std::optional<int> slow = browser_->Open();
  ASSERT_TRUE(slow);
  // The ten seconds count from the accept, so the connection must be accepted before virtual time
  // moves. Otherwise its timer would start late and the sum below would be off.
  ASSERT_TRUE(TurnLoopUntil([&] { return timers_.PendingTimers() == 2; }));
  const std::string head = ValidCallback();
  // Nine rounds of one byte and one second bring the time to 9 seconds with both timers still
  // pending. The tenth byte and second reach the limit, so bytes that keep arriving do not extend
  // it.
  for (int second = 0; second < 9; ++second) {
    ASSERT_TRUE(browser_->Send(*slow, head.substr(second, 1)));
    timers_.Advance(1s);
    EXPECT_EQ(timers_.PendingTimers(), 2u) << second;
  }
  ASSERT_TRUE(browser_->Send(*slow, head.substr(9, 1)));
  timers_.Advance(1s);
  EXPECT_TRUE(browser_->Closed(*slow));
  // The deadline is the one timer left. Dropping a slow connection does not touch the attempt,
  // which then still takes the real callback.
  EXPECT_EQ(timers_.PendingTimers(), 1u);
  EXPECT_FALSE(attempt_->finished());
  ExpectRealCallbackSucceeds();
}

TEST_F(BrowserAuthTest, AMegabyteOfHeadersGetsTheInvalidPageAfterTheCap) {
  const std::optional<int> flood = browser_->Open();
  ASSERT_TRUE(flood);
  // The junk never contains the empty line that would end the head, so the answer has to come from
  // the size cap and not from a completed request.
  std::string junk = "GET /auth/callback HTTP/1.1\r\n";
  while (junk.size() < 1048576) junk += "X-Junk: " + std::string(1000, 'j') + "\r\n";
  // The server takes it all (reading and dropping what is past the cap) and answers.
  EXPECT_TRUE(browser_->Send(*flood, junk));
  const RawReply reply = browser_->Receive(*flood);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, Page(BrowserAuthPageKind::kInvalid));
  browser_->Close(*flood);
  EXPECT_FALSE(attempt_->finished());
  ExpectRealCallbackSucceeds();
}

TEST_F(BrowserAuthTest, OtherAddressesAndPeersAreRefused) {
  // Bound to 127.0.0.1 alone.
  EXPECT_EQ(browser_->Open(QStringLiteral("127.0.0.2")), std::nullopt);
  EXPECT_EQ(browser_->Open(QStringLiteral("::1")), std::nullopt);
  // Another loopback address may reach it, but gets the invalid page.
  const std::optional<int> other =
      browser_->Open(QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2"));
  // A refused connection would also give nullopt, so this shows that the connection is let in and
  // that the refusal comes later, as an answer.
  ASSERT_TRUE(other);
  ASSERT_TRUE(browser_->Send(*other, ValidCallback()));
  const RawReply reply = browser_->Receive(*other);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, Page(BrowserAuthPageKind::kInvalid));
  browser_->Close(*other);
  EXPECT_FALSE(attempt_->finished());
  ExpectRealCallbackSucceeds();
}

TEST_F(BrowserAuthTest, AnotherAccountsCallbacksGoUnansweredAndTakeNothingFromTheAttempt) {
  // Every place taken by this user's own connections, each with its head timer.
  for (size_t i = 0; i < kMaxLoopbackConnections; ++i) {
    const std::optional<int> id = browser_->Open();
    ASSERT_TRUE(id);
    ASSERT_TRUE(browser_->Send(*id, "GET /auth/callback?state="));
    // One deadline and i + 1 head timers make i + 2. Waiting in each round ensures that the
    // connection has been accepted and holds its place before the next one opens.
    ASSERT_TRUE(TurnLoopUntil([&] { return timers_.PendingTimers() == i + 2; }));
  }
  // The other account's code, its denial, and more connections than there are places: had any
  // counted, one of this user's connections would have made room for it.
  std::vector<std::string> requests;
  // The bound is inclusive, so this makes kMaxLoopbackConnections + 1 pairs. The denial in each
  // pair carries the real state and would end the attempt if it were accepted.
  for (size_t i = 0; i <= kMaxLoopbackConnections; ++i) {
    requests.push_back(Request("/auth/callback?state=" + State() + "&code=other-account-code"));
    requests.push_back(Request("/auth/callback?error=access_denied&state=" + State()));
  }
  std::unique_ptr<platform::TestChild> other = platform::TestChild::Start(
      [port = attempt_->port(), &requests] { return UnansweredRequests(port, requests); },
      kOtherUid);
  ASSERT_TRUE(other);
  // Join blocks, so it runs on another thread while this one turns the loop. The server lives on
  // this loop and could not accept the child's connections if it stood still.
  std::future<std::optional<uint32_t>> unanswered =
      std::async(std::launch::async, [&other] { return other->Join(); });
  const bool ended = TurnLoopUntil(
      [&] { return unanswered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // Without the loop turning, every one of the child's waits would run out in turn.
  if (!ended) other->Kill();
  ASSERT_TRUE(ended);
  EXPECT_EQ(unanswered.get(), std::optional<uint32_t>(static_cast<uint32_t>(requests.size())));
  // The deadline and a head timer for each of this user's connections are still there, so none of
  // them was closed to make room for the child.
  EXPECT_EQ(timers_.PendingTimers(), kMaxLoopbackConnections + 1);
  EXPECT_FALSE(attempt_->finished());
  ExpectRealCallbackSucceeds();
}

TEST_F(BrowserAuthTest, TheSeventeenthConnectionClosesTheOldestUnfinishedOne) {
  std::vector<int> idle;
  // The connections send an unfinished head and wait for their timers one at a time, which fixes
  // the order of acceptance and makes idle.front() the oldest.
  for (size_t i = 0; i < kMaxLoopbackConnections; ++i) {
    const std::optional<int> id = browser_->Open();
    ASSERT_TRUE(id);
    ASSERT_TRUE(browser_->Send(*id, "GET /auth/callback?state="));
    idle.push_back(*id);
    ASSERT_TRUE(TurnLoopUntil([&] { return timers_.PendingTimers() == i + 2; }));
  }
  const std::optional<int> seventeenth = browser_->Open();
  ASSERT_TRUE(seventeenth);
  EXPECT_TRUE(browser_->Closed(idle.front()));
  // The count is the same as before the newcomer: the closed connection took its head timer with
  // it and the new one brought its own.
  EXPECT_EQ(timers_.PendingTimers(), kMaxLoopbackConnections + 1);
  ASSERT_TRUE(browser_->Send(*seventeenth, ValidCallback()));
  const RawReply reply = browser_->Receive(*seventeenth);
  EXPECT_EQ(reply.status, 200);
  ASSERT_TRUE(TurnLoopUntil([&] { return watch_->done; }));
  EXPECT_EQ(watch_->code, kCode);
  // The server closed with the attempt: the others are gone too.
  EXPECT_TRUE(browser_->Closed(idle.back()));
}

TEST_F(BrowserAuthTest, AnAttemptKeepsThePagesOfTheLanguageItStartedWith) {
  // The texts are switched to English for the second attempt's start and back to French before its
  // first answer. An attempt that read the texts from auth_ at answer time would reply in French.
  auth_.SetPageTexts(AppStrings::ForLanguage(AppLanguage::kEnglish).BrowserAuthPages());
  const std::unique_ptr<BrowserAuthAttempt> english = auth_.Start();
  auth_.SetPageTexts(DefaultBrowserAuthPageTexts());
  LoopbackBrowser browser(english->port());
  // The head is written out by hand because Request fills in the port of the fixture's attempt,
  // and a Host with the wrong port would not match this server.
  const RawReply reply = browser.Exchange("GET /auth/other HTTP/1.1\r\nHost: 127.0.0.1:" +
                                          std::to_string(english->port()) + "\r\n\r\n");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body,
            BrowserAuthPage(AppStrings::ForLanguage(AppLanguage::kEnglish).BrowserAuthPages(),
                            BrowserAuthPageKind::kInvalid));
  EXPECT_NE(reply.body.find("<html lang=\"en\" dir=\"ltr\">"), std::string::npos) << reply.body;
  EXPECT_EQ(reply.body.find("Demande invalide"), std::string::npos) << reply.body;
  // The first attempt still answers in French.
  EXPECT_EQ(browser_->Exchange(Request("/auth/other")).body, Page(BrowserAuthPageKind::kInvalid));
}

TEST(BrowserAuthStart, FailuresBeforeTheAttempt) {
  testing::RequireCoreApplication();
  testing::VirtualClock clock;
  testing::VirtualTimerService timers(clock);
  // Runs one Start with its own random source and BrowserAuth and returns the failure's code, or
  // an empty string if the start succeeded. Clock and timers are shared between the runs, so a
  // timer left behind by any of them shows in the later count.
  const auto start_code = [&](std::function<bool(std::span<uint8_t>)> draw) -> std::string {
    testing::CallbackRandomSource random(std::move(draw));
    BrowserAuth auth(timers, clock, random);
    try {
      auth.Start();
    } catch (const BrowserAuthException& e) {
      return e.code();
    }
    return "";
  };
  EXPECT_EQ(start_code([](std::span<uint8_t>) { return false; }), kBrowserAuthCallbackUnavailable);
  int draws = 0;
  // The second draw (the verifier) fails.
  EXPECT_EQ(start_code([&](std::span<uint8_t>) { return ++draws == 1; }),
            kBrowserAuthCallbackUnavailable);
  // The whole budget went before the server was ready.
  EXPECT_EQ(start_code([&](std::span<uint8_t>) {
              // The clock moves 300 seconds in each of the two draws, which uses up all 600
              // seconds inside Start. The budget therefore runs from the beginning of Start and
              // not from the moment the server listens.
              clock.Advance(300s);
              return true;
            }),
            kBrowserAuthTimeout);
  // No failed start may leave its deadline behind, and the next part needs a timer service with
  // nothing pending.
  EXPECT_EQ(timers.PendingTimers(), 0u);
  // A budget partly spent leaves the attempt the rest.
  testing::CallbackRandomSource slow([&](std::span<uint8_t>) {
    clock.Advance(100s);
    return true;
  });
  BrowserAuth auth(timers, clock, slow);
  std::unique_ptr<BrowserAuthAttempt> attempt = auth.Start();
  auto watch = std::make_shared<ResultWatch>();
  Detach("test", Watch(attempt->Result(), watch));
  // The two draws took 100 seconds each, so 400 of the 600 remain. The attempt must still wait one
  // millisecond before that and time out exactly on it.
  timers.Advance(400s - 1ms);
  EXPECT_FALSE(watch->done);
  timers.Advance(1ms);
  ASSERT_TRUE(TurnLoopUntil([&] { return watch->done; }));
  EXPECT_EQ(watch->failure, kBrowserAuthTimeout);
}

}  // namespace
}  // namespace kivovpn::app
