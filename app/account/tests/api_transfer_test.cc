/*
 * Runs ApiTransfer against a local TLS server with scripted behaviour, covering the path from TCP
 * connect through handshake and request to head and body. The fixture owns the curl loop, the
 * virtual timers and a bundle holding one trusted root; each test starts a transfer on them and
 * awaits Headers or Body while the loop turns. Progress is observed through marks and the stage,
 * and clean-up through the loop's transfer and socket counts. Limits are reached by advancing
 * virtual time, which must happen only after the transfer has got to the phase under test.
 */
#include "app/account/api_transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/account/curl_event_loop.h"
#include "app/account/testing/sized_certificate.h"
#include "app/account/testing/tls_test_server.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/virtual_timer_service.h"
#include "tools/test_pki/test_chain_pki.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::app {
namespace {

using test_pki::AuthorityTemplate;
using test_pki::IssueCertificate;
using test_pki::ServerTemplate;
using test_pki::TestCertificate;
using testing::RunTask;
using testing::ServerBehaviour;
using testing::ServerScript;
using testing::TlsTestServer;
using testing::TurnLoopUntil;
using namespace std::chrono_literals;

// The name goes into the URL and the certificates, while the connection goes to the numeric
// address given to Start, so this name needs no DNS entry.
constexpr std::string_view kHost = "api.kivo.test";

// The certificates every test needs, made once: the trusted root and a chain for each failure.
struct Pki {
  // Members are initialised in the order they are declared, and the certificates below take the
  // addresses of these two roots. Both roots must therefore stay above everything they sign.
  TestCertificate root = IssueCertificate(AuthorityTemplate("Kivo Test Root"), nullptr);
  TestCertificate unknown_root = IssueCertificate(AuthorityTemplate("Unknown Root"), nullptr);
  TestCertificate server = IssueCertificate(ServerTemplate(std::string(kHost)), &root);
  TestCertificate unknown_issuer =
      IssueCertificate(ServerTemplate(std::string(kHost)), &unknown_root);
  TestCertificate wrong_name = IssueCertificate(ServerTemplate("other.kivo.test"), &root);
  // Moving the issue time back 72 hours leaves the validity period already over. Moving it forward
  // 48 hours, below, leaves it not yet begun.
  TestCertificate expired = Issue(std::chrono::hours(-72));
  TestCertificate not_yet_valid = Issue(std::chrono::hours(48));
  // With no issuer the leaf signs itself, so it fails for another reason than a leaf from an
  // unknown root, although the host name is right.
  TestCertificate self_signed = IssueCertificate(ServerTemplate(std::string(kHost)), nullptr);

  // Runs while the struct is still being initialised and signs with root, so it may be called only
  // by members declared after root.
  TestCertificate Issue(std::chrono::hours shift) {
    auto form = ServerTemplate(std::string(kHost));
    form.issued_at = std::chrono::system_clock::now() + shift;
    return IssueCertificate(form, &root);
  }
};

Pki& SharedPki() {
  // Made on first use and kept until the process ends, so certificates and keys stay valid for
  // every test, whatever order they run in.
  static Pki* pki = new Pki();
  return *pki;
}

platform::SecretBytes Secret(std::string_view text) {
  return platform::SecretBytes(text.begin(), text.end());
}

// `extra` goes in as it is, so each header line in it must bring its own CRLF. The length is taken
// from the body, which makes an empty body declare 0.
std::string Reply(int status, const std::string& body, const std::string& extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// Builds a body whose length is never declared, so a reader can learn it only by counting. A size
// of 65537 gives a chunk headed 10000, which is 65536 in hex, then one headed 1, then the closing
// 0 chunk.
std::string ChunkedReply(size_t size) {
  std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  constexpr size_t kChunk = 65536;
  for (size_t sent = 0; sent < size; sent += kChunk) {
    const size_t length = std::min(kChunk, size - sent);
    // The largest 64-bit size takes 16 hex digits; with CRLF and the terminator that is 19
    // characters.
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", length);
    reply += size_line + std::string(length, 'c') + "\r\n";
  }
  return reply + "0\r\n\r\n";
}

class ApiTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RequireCoreApplication();
    // The test's name is part of the path, so two tests of this fixture do not share a folder and
    // TearDown can remove it whole.
    folder_ = std::filesystem::temp_directory_path() /
              ("api_transfer_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
               "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
    bundle_ = folder_ / "roots.pem";
    // Only the trusted root is written, which is what makes chains from the unknown root fail.
    test_pki::WriteBundle(bundle_, {&SharedPki().root});
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::unique_ptr<TlsTestServer> Serve(const TestCertificate& leaf,
                                       std::vector<const TestCertificate*> more = {}) {
    // The leaf must come first in the chain, as TLS expects, with further certificates after it.
    // The pointers are borrowed, and ownership stays with the TestCertificate objects.
    std::vector<X509*> chain{leaf.certificate.get()};
    for (const TestCertificate* c : more) chain.push_back(c->certificate.get());
    return std::make_unique<TlsTestServer>(leaf.key.get(), chain);
  }

  // Starts a transfer to kHost and records its marks. The URL and address of a request passed in
  // are overwritten, so a test that needs its own URL calls ApiTransfer::Start directly.
  std::unique_ptr<ApiTransfer> Start(uint16_t port, std::string address = "127.0.0.1",
                                     std::shared_ptr<X509_STORE> store = nullptr,
                                     ApiTransferRequest request = {}) {
    if (request.method.empty()) request.method = "GET";
    request.url = "https://" + std::string(kHost) + ":" + std::to_string(port) + "/v1/locations";
    request.address = std::move(address);
    return ApiTransfer::Start(loop_, timers_, std::move(request), ApiTrust{bundle_, store},
                              [this](TransferMark mark) {
                                // Recorded before the hook runs, so a hook that aborts the
                                // transfer still leaves its mark in the list.
                                marks_.push_back(mark);
                                if (on_mark_) on_mark_(mark);
                              });
  }

  // The failure of `transfer`'s headers, which must fail.
  std::exception_ptr HeadersFailure(ApiTransfer& transfer) {
    // Catches failures of any type and hands them back, so each test can rethrow the failure and
    // check both its type and its details.
    try {
      RunTask(transfer.Headers());
    } catch (...) {
      return std::current_exception();
    }
    ADD_FAILURE() << "the headers arrived";
    return nullptr;
  }

  std::filesystem::path folder_;
  std::filesystem::path bundle_;
  // Declared before the timers, which are built on it, and so destroyed after them. Transfers are
  // locals of the test bodies and end before the loop and timers they use.
  testing::VirtualClock clock_;
  testing::VirtualTimerService timers_{clock_};
  CurlEventLoop loop_;
  std::vector<TransferMark> marks_;
  // Empty unless a test sets it; it lets a test act in the middle of a transfer, at an exact mark.
  std::function<void(TransferMark)> on_mark_;
};

TEST_F(ApiTransferTest, ARequestRoundTripsWithItsHeadersAndTheMarksInOrder) {
  auto server = Serve(SharedPki().server);
  // Bytes that are not UTF-8 arrive as they are: checking the text is the body reader's job.
  server->SetScript({ServerBehaviour::kReply, Reply(200, "hello\xff\xfe", "X-Trace: 7\r\n")});
  ApiTransferRequest request;
  request.method = "POST";
  request.headers = {"Content-Type: application/json; charset=utf-8", "Cache-Control: no-store"};
  // The token is passed apart from the header lines and reaches the server as the Authorization
  // header checked below.
  request.token = Secret("tok-1");
  const std::string body = R"({"a":1})";
  request.body = Secret(body);
  auto transfer = Start(server->port(), "127.0.0.1", nullptr, std::move(request));

  const ApiResponseHead head = RunTask(transfer->Headers());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("x-trace"), "7");
  const std::vector<uint8_t> received = RunTask(transfer->Body());
  EXPECT_EQ(std::string(received.begin(), received.end()), "hello\xff\xfe");
  EXPECT_EQ(transfer->stage(), TransferStage::kExchange);
  // The full list is compared, so a repeated, missing or misplaced mark fails. TCP completes
  // before TLS starts, and the opening is complete only after TLS.
  EXPECT_EQ(marks_, (std::vector<TransferMark>{TransferMark::kTcpStarted,
                                               TransferMark::kTcpCompleted,
                                               TransferMark::kTlsStarted,
                                               TransferMark::kTlsCompleted,
                                               TransferMark::kOpenCompleted}));
  // The transfer object is still alive here: finishing alone must take it off the loop and stop
  // the watch on its socket.
  EXPECT_EQ(loop_.transfer_count(), 0u);
  EXPECT_EQ(loop_.watched_socket_count(), 0u);

  const std::vector<std::string> heads = server->RequestHeads();
  ASSERT_EQ(heads.size(), 1u);
  const std::string& sent = heads[0];
  EXPECT_TRUE(sent.starts_with("POST /v1/locations HTTP/1.1\r\n")) << sent;
  // The port is part of the Host header because it is not the default one for HTTPS.
  EXPECT_NE(sent.find("Host: api.kivo.test:" + std::to_string(server->port())), std::string::npos);
  EXPECT_NE(sent.find("Authorization: Bearer tok-1\r\n"), std::string::npos);
  EXPECT_NE(sent.find("Cache-Control: no-store\r\n"), std::string::npos);
  // The body {"a":1} is 7 bytes long.
  EXPECT_NE(sent.find("Content-Length: 7\r\n"), std::string::npos);
  // The head must hold no header that asks for a 100-continue step, offers compressed replies or
  // sends stored cookies.
  EXPECT_EQ(sent.find("Expect"), std::string::npos);
  EXPECT_EQ(sent.find("Accept-Encoding"), std::string::npos);
  EXPECT_EQ(sent.find("Cookie"), std::string::npos);
}

TEST_F(ApiTransferTest, WithoutAnAddressTheHostNameIsResolvedByTheSystem) {
  // The certificate has to name localhost, because the name in the URL is what gets verified, even
  // though the system picks the address.
  TestCertificate localhost = IssueCertificate(ServerTemplate("localhost"), &SharedPki().root);
  auto server = Serve(localhost);
  server->SetScript({ServerBehaviour::kReply, Reply(204, "")});
  ApiTransferRequest request;
  request.method = "DELETE";
  // The address is left empty, and that is what hands the host name to the system's resolver.
  request.url = "https://localhost:" + std::to_string(server->port()) + "/v1/devices/d1";
  auto transfer = ApiTransfer::Start(loop_, timers_, std::move(request), ApiTrust{bundle_, nullptr},
                                     [this](TransferMark mark) { marks_.push_back(mark); });
  EXPECT_EQ(RunTask(transfer->Headers()).status, 204);
  EXPECT_TRUE(RunTask(transfer->Body()).empty());
  // Two families may be tried; the attempt starts once.
  EXPECT_EQ(std::count(marks_.begin(), marks_.end(), TransferMark::kTcpStarted), 1);
  ASSERT_EQ(server->RequestHeads().size(), 1u);
  EXPECT_TRUE(server->RequestHeads()[0].starts_with("DELETE /v1/devices/d1 HTTP/1.1\r\n"));
}

TEST_F(ApiTransferTest, TransfersInFlightTogetherEachGetTheirReply) {
  auto server = Serve(SharedPki().server);
  server->SetScript({ServerBehaviour::kReply, Reply(200, "same")});
  std::vector<std::unique_ptr<ApiTransfer>> transfers;
  for (int i = 0; i < 4; ++i) transfers.push_back(Start(server->port()));
  // Start puts a transfer on the loop before it returns, so all four are in flight before the loop
  // has turned.
  EXPECT_EQ(loop_.transfer_count(), 4u);
  for (auto& transfer : transfers) {
    // Body can be awaited without awaiting Headers first. While the first body is awaited the
    // shared loop moves the other transfers on too, so later ones may already be complete.
    const std::vector<uint8_t> body = RunTask(transfer->Body());
    EXPECT_EQ(std::string(body.begin(), body.end()), "same");
  }
  EXPECT_EQ(server->RequestHeads().size(), 4u);
  EXPECT_EQ(loop_.transfer_count(), 0u);
  EXPECT_EQ(loop_.watched_socket_count(), 0u);
}

TEST_F(ApiTransferTest, EachBrokenHandshakeFailsWithItsReason) {
  Pki& pki = SharedPki();
  struct Case {
    std::string_view name;
    const TestCertificate* leaf;
    ServerBehaviour behaviour;
    std::optional<std::string> reason;
    bool captures_leaf;
  };
  const Case cases[] = {
      {"unknown issuer", &pki.unknown_issuer, ServerBehaviour::kReply,
       "certificate_issuer_missing", true},
      {"wrong name", &pki.wrong_name, ServerBehaviour::kReply, "certificate_hostname_mismatch",
       true},
      {"expired", &pki.expired, ServerBehaviour::kReply, "certificate_expired", true},
      {"not yet valid", &pki.not_yet_valid, ServerBehaviour::kReply, "certificate_not_yet_valid",
       true},
      {"self-signed", &pki.self_signed, ServerBehaviour::kReply, "certificate_self_signed", true},
      {"plain TCP", &pki.server, ServerBehaviour::kPlainText, "protocol_rejected", false},
      {"immediate close", &pki.server, ServerBehaviour::kCloseAtOnce, "peer_closed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The certificate is fixed when the server is made, so each case needs a server of its own.
    auto server = Serve(*c.leaf);
    server->SetScript({c.behaviour, Reply(200, "never")});
    auto transfer = Start(server->port());
    const std::exception_ptr failure = HeadersFailure(*transfer);
    try {
      std::rethrow_exception(failure);
    } catch (const TransportFailure& tls) {
      EXPECT_EQ(tls.kind(), FailureKind::kTls) << tls.message();
      // The reason is worked out from the failure's message and system error text, so those texts
      // matter to this result as well as the kind.
      EXPECT_EQ(DiagnosticLog::TlsFailureReason(tls.message(), tls.os_error_message()), c.reason)
          << tls.message();
    } catch (...) {
      ADD_FAILURE() << "not a transport failure";
    }
    EXPECT_EQ(transfer->stage(), TransferStage::kTlsHandshake);
    if (c.captures_leaf) {
      // The refused leaf is kept byte for byte in DER form. In the last two cases the handshake
      // ends before a certificate arrives, so there is nothing to keep.
      EXPECT_EQ(transfer->captured_certificate(), c.leaf->der);
    } else {
      EXPECT_FALSE(transfer->captured_certificate());
    }
    // No request head may reach a peer whose handshake failed, or the path and token would go to
    // an unverified server.
    EXPECT_TRUE(server->RequestHeads().empty());
  }
}

TEST_F(ApiTransferTest, ARefusedCertificateIsCapturedUpTo65536Bytes) {
  // The two sizes are 65536, the largest kept, and 65537. Both chains come from the unknown root,
  // so both are refused for the same reason.
  for (const size_t size : {kMaxCapturedCertificateBytes, kMaxCapturedCertificateBytes + 1}) {
    SCOPED_TRACE(size);
    const TestCertificate leaf =
        testing::CertificateOfSize(size, std::string(kHost), SharedPki().unknown_root);
    auto server = Serve(leaf);
    server->SetScript({ServerBehaviour::kReply, Reply(200, "never")});
    auto transfer = Start(server->port());
    try {
      std::rethrow_exception(HeadersFailure(*transfer));
    } catch (const TransportFailure& tls) {
      // The chain reached verification: only the capture limit tells the two apart.
      EXPECT_EQ(DiagnosticLog::TlsFailureReason(tls.message(), ""), "certificate_issuer_missing");
    } catch (...) {
      ADD_FAILURE() << "not a transport failure";
    }
    if (size <= kMaxCapturedCertificateBytes) {
      EXPECT_EQ(transfer->captured_certificate(), leaf.der);
    } else {
      // Past the limit nothing is kept at all, rather than a cut-off certificate.
      EXPECT_FALSE(transfer->captured_certificate());
    }
  }
}

TEST_F(ApiTransferTest, AnInstalledStoreTrustsTheChainTheBundleDoesNot) {
  auto trusted = Serve(SharedPki().server);
  trusted->SetScript({ServerBehaviour::kReply, Reply(200, "ok")});
  auto server = Serve(SharedPki().unknown_issuer);
  server->SetScript({ServerBehaviour::kReply, Reply(200, "ok")});
  // A first attempt on the bundle alone fails, and leaves the bundle in libcurl's CA cache.
  auto refused = Start(server->port());
  EXPECT_THROW(RunTask(refused->Headers()), TransportFailure);
  // The store is a C object, so the shared pointer needs X509_STORE_free as its deleter.
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  // The store takes its own reference to the certificate, so the shared root stays usable. This
  // store holds the unknown root alone.
  ASSERT_EQ(X509_STORE_add_cert(store.get(), SharedPki().unknown_root.certificate.get()), 1);
  // The bundle's roots that the loop keeps for its attempts neither replace an installed store
  // nor take in what the store trusts, in whatever order the attempts come.
  const struct {
    std::string_view name;
    uint16_t port;
    bool with_store;
    bool trusted;
  } kSteps[] = {
      {"the bundle's chain, without the store", trusted->port(), false, true},
      {"the other chain, with the store", server->port(), true, true},
      {"the other chain, without the store", server->port(), false, false},
      {"the other chain, with the store again", server->port(), true, true},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    // With no store the transfer relies on the bundle. The third step repeats the second without
    // the store and must fail, which shows that the trust belongs to one attempt and does not stay
    // with the loop.
    auto transfer = Start(step.port, "127.0.0.1", step.with_store ? store : nullptr);
    if (step.trusted) {
      const ApiResponseHead head = RunTask(transfer->Headers());
      EXPECT_EQ(head.status, 200);
      // The head can be read again.
      EXPECT_FALSE(head.headers.empty());
      EXPECT_EQ(RunTask(transfer->Headers()).headers, head.headers);
      EXPECT_FALSE(transfer->captured_certificate());
    } else {
      EXPECT_THROW(RunTask(transfer->Headers()), TransportFailure);
      EXPECT_EQ(transfer->captured_certificate(), SharedPki().unknown_issuer.der);
    }
  }
}

TEST_F(ApiTransferTest, ARefusedAddressIsASocketErrorWithItsWindowsCode) {
  // The server listens on 127.0.0.1 only: the same port on 127.0.0.3 refuses.
  auto server = Serve(SharedPki().server);
  auto transfer = Start(server->port(), "127.0.0.3");
  const std::exception_ptr failure = HeadersFailure(*transfer);
  try {
    std::rethrow_exception(failure);
  } catch (const TransportFailure& socket) {
    EXPECT_EQ(socket.kind(), FailureKind::kSocket);
    // The failure carries the Windows socket code rather than a libcurl result number.
    EXPECT_EQ(socket.os_error(), platform::kErrorConnectionRefused);
  } catch (...) {
    ADD_FAILURE() << "not a transport failure";
  }
  // The stage stays where the attempt broke, so a caller can tell a refused connection from a
  // failed handshake.
  EXPECT_EQ(transfer->stage(), TransferStage::kTcpConnect);
  EXPECT_EQ(server->accepted_connections(), 0);
}

TEST_F(ApiTransferTest, AServerThatNeverSpeaksTlsRunsIntoTheHandshakeLimitInVirtualTime) {
  auto server = Serve(SharedPki().server);
  server->SetScript({ServerBehaviour::kSilent, {}});
  auto transfer = Start(server->port());
  // The three marks are TCP started, TCP completed and TLS started. The clock stands still until
  // then, so the time advanced below all falls within the handshake.
  ASSERT_TRUE(TurnLoopUntil([&] { return marks_.size() == 3; }));
  // One millisecond short of the limit the transfer must still be running; the next one ends it.
  timers_.Advance(kTlsHandshakeLimit - 1ms);
  EXPECT_EQ(loop_.transfer_count(), 1u);
  timers_.Advance(1ms);
  // The timeout takes the transfer off the loop within Advance, with no further turn of the loop.
  EXPECT_EQ(loop_.transfer_count(), 0u);
  // The wait begins after the failure has happened, so the transfer must keep the failure for a
  // later caller.
  const std::exception_ptr failure = HeadersFailure(*transfer);
  try {
    std::rethrow_exception(failure);
  } catch (const TransportFailure& timeout) {
    EXPECT_EQ(timeout.kind(), FailureKind::kTimeout);
  } catch (...) {
    ADD_FAILURE() << "not a transport failure";
  }
  EXPECT_EQ(transfer->stage(), TransferStage::kTlsHandshake);
}

TEST_F(ApiTransferTest, AStalledReplyEndsWhenTheBudgetAbortsIt) {
  auto server = Serve(SharedPki().server);
  struct Case {
    std::string_view name;
    std::string reply;
    bool headers_arrive;
  };
  const Case cases[] = {
      {"before the headers", "", false},
      {"mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->SetScript({ServerBehaviour::kReplyThenStall, c.reply});
    auto transfer = Start(server->port());
    // The budget is the test's own timer and ends the transfer from outside through Abort. The
    // exception given there is the one the waits throw.
    const auto budget = timers_.SingleShot(20s, [&] {
      transfer->Abort(std::make_exception_ptr(TransportFailure(FailureKind::kTimeout, "budget")));
    });
    // The clock moves only once the server has the whole request head, so the stall lies in the
    // reply and not in the connection.
    ASSERT_TRUE(TurnLoopUntil([&] { return server->RequestHeads().size() > 0; }));
    if (c.headers_arrive) {
      EXPECT_EQ(RunTask(transfer->Headers()).status, 200);
    }
    timers_.Advance(20s);
    EXPECT_EQ(loop_.transfer_count(), 0u);
    // The body fails in both cases, even when a head with status 200 and part of the body had
    // already arrived.
    EXPECT_THROW(RunTask(transfer->Body()), TransportFailure);
    if (!c.headers_arrive) {
      EXPECT_THROW(RunTask(transfer->Headers()), TransportFailure);
    }
    // The callback refers to this iteration's transfer, so the timer is cancelled before that
    // transfer goes out of scope.
    timers_.Cancel(budget);
    server->Release();
    // A server keeps the heads it has received. With the old one, the next case's wait for a
    // request would be met at once by this case's request.
    server = Serve(SharedPki().server);
  }
}

TEST_F(ApiTransferTest, AnAbortWhileOpeningSendsNoRequestByte) {
  auto server = Serve(SharedPki().server);
  server->SetScript({ServerBehaviour::kReply, Reply(200, "ok")});
  auto transfer = Start(server->port());
  // The hook aborts from inside the transfer's own mark callback, when the connection is ready but
  // the request has not been written. It refers to `transfer`, so it is set after Start has
  // returned.
  on_mark_ = [&](TransferMark mark) {
    if (mark == TransferMark::kTlsCompleted) {
      transfer->Abort(std::make_exception_ptr(StateError("cancelled")));
    }
  };
  EXPECT_THROW(RunTask(transfer->Headers()), StateError);
  // An abort made inside a callback need not take the transfer off the loop at once, so the loop
  // is turned until the count falls to 0.
  ASSERT_TRUE(TurnLoopUntil([&] { return loop_.transfer_count() == 0; }));
  // Waits until the server has finished with the connection. Checked earlier, an empty list could
  // just mean that the server had not read yet.
  ASSERT_TRUE(TurnLoopUntil([&] { return server->served_connections() == 1; }));
  EXPECT_TRUE(server->RequestHeads().empty());
  // The opening is still reported as complete after the abort, so whoever follows the marks sees
  // it end.
  EXPECT_EQ(marks_.back(), TransferMark::kOpenCompleted);
}

// A request raced with its cancellation abandons its waits and drops the transfer at once: the
// waits still end, on later turns, without reading the transfer that is gone.
TEST_F(ApiTransferTest, WaitsThatOutliveTheirTransferEndWithAFailure) {
  for (const bool aborted : {true, false}) {
    SCOPED_TRACE(aborted ? "aborted, then dropped" : "dropped");
    auto server = Serve(SharedPki().server);
    server->SetScript({ServerBehaviour::kReplyThenStall, ""});
    auto transfer = Start(server->port());
    // The server holds the request and sends no reply, so neither wait below can be satisfied
    // before the transfer is dropped.
    ASSERT_TRUE(TurnLoopUntil([&] { return !server->RequestHeads().empty(); }));
    // QCoro tasks start running when they are created, so both are already waiting on the transfer
    // when it is destroyed.
    QCoro::Task<ApiResponseHead> headers = transfer->Headers();
    QCoro::Task<std::vector<uint8_t>> body = transfer->Body();
    if (aborted) transfer->Abort(std::make_exception_ptr(StateError("cancelled")));
    transfer.reset();
    EXPECT_EQ(loop_.transfer_count(), 0u);
    // AppFailure is the common type: the aborted round ends with the given StateError, while the
    // dropped round has no failure supplied by the caller.
    EXPECT_THROW(RunTask(std::move(headers)), AppFailure);
    EXPECT_THROW(RunTask(std::move(body)), AppFailure);
  }
}

TEST_F(ApiTransferTest, TheBodyLimitCountsDeclaredAndReceivedBytes) {
  struct Case {
    std::string_view name;
    std::string reply;
    bool accepted;
  };
  // A body of exactly the limit. One more byte can be seen in advance from a declared length, but
  // in a chunked reply only by counting what arrives.
  const std::string limit(kMaxReplyBodyBytes, 'b');
  const Case cases[] = {
      {"declared, at the limit", Reply(200, limit), true},
      {"declared, one byte over", Reply(200, limit + "b"), false},
      {"chunked, at the limit", ChunkedReply(kMaxReplyBodyBytes), true},
      {"chunked, one byte over", ChunkedReply(kMaxReplyBodyBytes + 1), false},
  };
  auto server = Serve(SharedPki().server);
  // One server takes all four cases, each with a new script and a new transfer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->SetScript({ServerBehaviour::kReply, c.reply});
    auto transfer = Start(server->port());
    // The headers arrive either way: the limit is the body reader's failure.
    EXPECT_EQ(RunTask(transfer->Headers()).status, 200);
    if (c.accepted) {
      EXPECT_EQ(RunTask(transfer->Body()).size(), kMaxReplyBodyBytes);
    } else {
      EXPECT_THROW(RunTask(transfer->Body()), ResponseTooLarge);
    }
  }
}

// Trailer fields come after the body through the same libcurl callback: they are not the reply's
// headers (a no-store there would pass for the reply's), nor a length to hold the body to.
TEST_F(ApiTransferTest, TrailersAfterAChunkedBodyLeaveTheHeadAsItWas) {
  auto server = Serve(SharedPki().server);
  server->SetScript({ServerBehaviour::kReply,
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Head: 1\r\n\r\n"
                     "4\r\nbody\r\n0\r\nCache-Control: no-store\r\nContent-Length: 2000000\r\n\r\n"});
  auto transfer = Start(server->port());
  // The body is read to its end before the head is looked at, so the trailers have already passed
  // when the head is checked.
  const std::vector<uint8_t> body = RunTask(transfer->Body());
  // The trailer's Content-Length of 2000000 does not fit the 4 bytes received; were it taken as
  // the reply's length, this body could not be accepted.
  EXPECT_EQ(std::string(body.begin(), body.end()), "body");
  const ApiResponseHead head = RunTask(transfer->Headers());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("x-head"), "1");
  EXPECT_FALSE(head.Header("cache-control").has_value());
}

TEST_F(ApiTransferTest, AReplyShorterThanDeclaredIsATransportFailure) {
  auto server = Serve(SharedPki().server);
  // Ten bytes are declared and five sent. The part received must not be returned as if it were the
  // body.
  server->SetScript({ServerBehaviour::kReply, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"});
  auto transfer = Start(server->port());
  EXPECT_EQ(RunTask(transfer->Headers()).status, 200);
  try {
    RunTask(transfer->Body());
    ADD_FAILURE() << "the body was accepted";
  } catch (const TransportFailure& failure) {
    // The early end may surface as an HTTP fault or as a socket error, and both are accepted.
    EXPECT_TRUE(failure.kind() == FailureKind::kHttpTransport ||
                failure.kind() == FailureKind::kSocket)
        << failure.message();
  }
}

TEST_F(ApiTransferTest, AnUnsendableTokenOrHeaderIsRefusedBeforeAnythingStarts) {
  ApiTransferRequest bad_token;
  // The CRLF would end the Authorization line and turn the rest of the token into a header of its
  // own. A header value with a CRLF is refused for the same reason.
  bad_token.token = Secret("tok\r\nX: 1");
  // The exception comes from Start itself, not from a later wait, so no server is needed and the
  // port number plays no part.
  EXPECT_THROW(Start(1, "127.0.0.1", nullptr, std::move(bad_token)), FormatError);
  ApiTransferRequest bad_header;
  bad_header.headers = {"If-None-Match: \"a\"\r\nX: 1"};
  EXPECT_THROW(Start(1, "127.0.0.1", nullptr, std::move(bad_header)), FormatError);
  // The address must be a bare IP address, because the port is taken from the URL.
  EXPECT_THROW(Start(1, "127.0.0.1:80"), FormatError);
  // After three refusals nothing may be left on the loop, and no mark may have been reported.
  EXPECT_EQ(loop_.transfer_count(), 0u);
  EXPECT_TRUE(marks_.empty());
}

}  // namespace
}  // namespace kivovpn::app
