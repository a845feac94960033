// One GET over TLS on 127.0.0.1, a fresh connection each time: our transfer on the Qt event loop
// beside a plain blocking libcurl transfer with the same options, which is what the curl program
// times per run. Run by hand with repetitions; the medians are the figures that count.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <QEventLoop>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "app/account/api_transfer.h"
#include "app/account/curl_event_loop.h"
#include "app/account/testing/tls_test_server.h"
#include "app/runtime/qt_timer_service.h"
#include "app/runtime/testing/loop_turns.h"
#include "tools/test_pki/test_chain_pki.h"

namespace kivovpn::app {
namespace {

using test_pki::AuthorityTemplate;
using test_pki::IssueCertificate;
using test_pki::ServerTemplate;
using test_pki::TestCertificate;

struct Setup {
  Setup() {
    folder = std::filesystem::temp_directory_path() /
             ("kivovpn-transfer-bench-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(folder);
    test_pki::WriteBundle(folder / "roots.pem", {&root});
    server = std::make_unique<testing::TlsTestServer>(
        leaf.key.get(), std::vector<X509*>{leaf.certificate.get()});
    const std::string body(2048, 'l');
    server->SetScript({testing::ServerBehaviour::kReply,
                       "HTTP/1.1 200 OK\r\nContent-Length: 2048\r\n\r\n" + body});
    url = "https://api.kivo.test:" + std::to_string(server->port()) + "/v1/locations";
  }
  ~Setup() {
    server.reset();
    std::filesystem::remove_all(folder);
  }
  TestCertificate root = IssueCertificate(AuthorityTemplate("Bench Root"), nullptr);
  TestCertificate leaf = IssueCertificate(ServerTemplate("api.kivo.test"), &root);
  std::filesystem::path folder;
  std::unique_ptr<testing::TlsTestServer> server;
  std::string url;
};

void BM_OurTransferOnTheEventLoop(benchmark::State& state) {
  testing::RequireCoreApplication();
  Setup setup;
  QtTimerService timers;
  CurlEventLoop loop;
  for (auto _ : state) {
    ApiTransferRequest request{.method = "GET", .url = setup.url, .address = "127.0.0.1"};
    auto transfer = ApiTransfer::Start(loop, timers, std::move(request),
                                       ApiTrust{setup.folder / "roots.pem", nullptr});
    // The loop runs until the body is there and no longer: the test helpers turn it in slices,
    // which would be what this measures.
    QEventLoop wait;
    bool ended = false;
    const auto read = [&]() -> QCoro::Task<> {
      try {
        benchmark::DoNotOptimize(co_await transfer->Body());
      } catch (...) {
        state.SkipWithError("the transfer failed");
      }
      ended = true;
      wait.quit();
    };
    QCoro::Task<> reading = read();
    if (!ended) wait.exec();
  }
}
BENCHMARK(BM_OurTransferOnTheEventLoop)->UseRealTime();

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_BlockingLibcurlTransfer(benchmark::State& state) {
  Setup setup;
  const std::string pin =
      "api.kivo.test:" + std::to_string(setup.server->port()) + ":127.0.0.1:" +
      std::to_string(setup.server->port());
  const std::string bundle = (setup.folder / "roots.pem").string();
  for (auto _ : state) {
    CURL* easy = curl_easy_init();
    curl_slist* connect_to = curl_slist_append(nullptr, pin.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, setup.url.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(easy, CURLOPT_CAINFO, bundle.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("the transfer failed");
    curl_slist_free_all(connect_to);
    curl_easy_cleanup(easy);
  }
}
BENCHMARK(BM_BlockingLibcurlTransfer)->UseRealTime();

}  // namespace
}  // namespace kivovpn::app
