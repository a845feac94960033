// One connection attempt of the account-service client: one libcurl easy handle that connects to
// one candidate (an address pinned with CONNECT_TO, or the host name through the system), checks
// the service's certificate against the client's trust, sends one request and collects the reply.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <QCoro/QCoroTask>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/account/api_reply_body.h"
#include "app/account/curl_event_loop.h"
#include "app/runtime/completion.h"
#include "app/runtime/failure.h"
#include "app/runtime/timer_service.h"
#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::app {

inline constexpr size_t kMaxCapturedCertificateBytes = 65536;
inline constexpr std::chrono::seconds kTcpConnectLimit{10};
inline constexpr std::chrono::seconds kTlsHandshakeLimit{10};

// The points of an attempt, in the order they happen. They are reported from inside libcurl's
// callbacks: an observer records them and does nothing that reaches libcurl.
enum class TransferMark { kTcpStarted, kTcpCompleted, kTlsStarted, kTlsCompleted, kOpenCompleted };

// How far an attempt got: the connection decides by it whether another candidate is worth a try.
enum class TransferStage { kTcpConnect, kTlsHandshake, kExchange };

// The trust one attempt checks the service's chain against.
struct ApiTrust {
  // The built-in roots: a bundle file (the distribution's; tests pass their own).
  std::filesystem::path ca_bundle;
  // After a trust recovery: the client's store (roots and the anchor), used instead.
  std::shared_ptr<X509_STORE> store;
};

struct ApiTransferRequest {
  std::string method;  // "GET", "POST" or "DELETE"
  // "https://<service host>[:port]/v1/...": the host is the TLS server name and what the
  // certificate is checked for.
  std::string url;
  // The candidate address (IPv4 or IPv6 text); none connects to the URL's host by name.
  std::optional<std::string> address = std::nullopt;
  // "Name: value" lines; Expect and Authorization are added here, not by the caller.
  std::vector<std::string> headers = {};
  std::optional<platform::SecretBytes> token = std::nullopt;
  std::optional<platform::SecretBytes> body = std::nullopt;
};

struct ApiResponseHead {
  int status = 0;
  // Names in lower case, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> Header(std::string_view lower_name) const;
};

// A reply body above the limit: declared by Content-Length or counted while receiving.
class ResponseTooLarge : public AppFailure {
 public:
  ResponseTooLarge() : AppFailure(FailureKind::kHttpTransport, "The reply is too large.") {}
};

// The caller keeps the transfer alive while it awaits it and on the loop it was started on.
class ApiTransfer {
 public:
  using MarkObserver = std::function<void(TransferMark)>;

  // Throws FormatError for a token or header line that may not be sent, before anything is.
  static std::unique_ptr<ApiTransfer> Start(CurlEventLoop& loop, TimerService& timers,
                                            ApiTransferRequest request, ApiTrust trust,
                                            MarkObserver marks = {});
  ~ApiTransfer();
  ApiTransfer(const ApiTransfer&) = delete;
  ApiTransfer& operator=(const ApiTransfer&) = delete;

  // The status and headers; throws the attempt's failure when it ended before them: a
  // TransportFailure (kTls, kSocket, kTimeout for a step's limit, kHttpTransport) or the reason
  // given to Abort. A wait its caller abandoned ends with a StateError once the transfer is gone.
  QCoro::Task<ApiResponseHead> Headers();
  // The whole body once the reply ended (awaited once); ResponseTooLarge past 1 MiB, else as
  // Headers.
  QCoro::Task<std::vector<uint8_t>> Body();
  // Ends once the attempt passed TransferMark::kOpenCompleted (the connection is open and the
  // request about to leave); throws as Headers when the attempt ended before.
  QCoro::Task<> Opened();

  // Ends the attempt at once (the handle leaves libcurl before anything more is sent) and fails
  // its waits with `reason`. Later calls and calls after the end do nothing.
  void Abort(std::exception_ptr reason);

  TransferStage stage() const { return stage_; }
  // The first certificate the verify callback refused (1 to 65,536 bytes of DER), if any.
  const std::optional<std::vector<uint8_t>>& captured_certificate() const { return captured_; }

 private:
  ApiTransfer(CurlEventLoop& loop, TimerService& timers, ApiTransferRequest request, ApiTrust trust,
              MarkObserver marks);
  struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };

  void Configure();
  void RemoveFromLoop();
  void Finish(CURLcode result);
  void Fail(std::exception_ptr failure);
  void StartStepTimer(std::chrono::milliseconds limit, std::string message);
  void StopStepTimer();
  std::exception_ptr FailureOf(CURLcode result) const;
  void Mark(TransferMark mark);

  static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static CURLcode OnSslContext(CURL* easy, void* ssl_context, void* self);
  static int OnPrerequest(void* self, char* primary_ip, char* local_ip, int primary_port,
                          int local_port);
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static int OnVerify(int preverified, X509_STORE_CTX* context);

  CurlEventLoop& loop_;
  TimerService& timers_;
  ApiTransferRequest request_;
  ApiTrust trust_;
  MarkObserver marks_;
  std::string host_;  // the URL's host, without brackets

  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;  // freed by hand: its lines are wiped first
  std::unique_ptr<curl_slist, SlistDeleter> connect_to_;
  std::vector<char> error_text_;
  bool added_ = false;
  bool ended_ = false;
  bool aborting_ = false;  // set before the handle leaves, so no callback sends more
  int in_callback_ = 0;
  bool tcp_started_ = false;
  uint32_t socket_error_ = 0;  // a socket that could not be made, as a Win32 code
  TransferStage stage_ = TransferStage::kTcpConnect;
  std::optional<TimerId> step_timer_;

  std::optional<long> verify_error_;
  std::optional<std::vector<uint8_t>> captured_;

  ApiResponseHead head_;
  bool head_complete_ = false;
  std::optional<uint64_t> declared_length_;
  bool too_large_ = false;
  std::vector<uint8_t> body_;
  std::exception_ptr failure_;

  bool opened_ = false;
  Completion opened_or_end_;
  Completion head_or_end_;
  Completion end_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kivovpn::app
