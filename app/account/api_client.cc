#include "app/account/api_client.h"

#include <utility>

#include "app/account/api_reply_body.h"
#include "app/account/direct_api_connector.h"

namespace kivovpn::app {

ApiClient::ApiClient(ApiClientSettings settings, ChannelClient& channels, TimerService& timers,
                     const Clock& clock)
    : settings_(std::move(settings)), channels_(channels), timers_(timers), clock_(clock) {
  connector_ = std::make_unique<DirectApiConnector>(loop_, timers_, settings_.ca_bundle);
}

ApiClient::~ApiClient() = default;

void ApiClient::InvalidateBootstrapCache() {}

QCoro::Task<std::unique_ptr<ApiResponse>> ApiClient::Request(std::string method, std::string path,
                                                             ApiRequestOptions options) {
  co_return co_await Exchange(std::move(method), std::move(path), std::move(options), 0,
                              clock_.MonotonicMilliseconds());
}

QCoro::Task<std::unique_ptr<ApiResponse>> ApiClient::Exchange(std::string method, std::string path,
                                                              ApiRequestOptions options,
                                                              int64_t request_id,
                                                              int64_t started_ms) {
  ApiTransferRequest request{.method = std::move(method), .url = settings_.base_uri + path};
  static_cast<void>(options);
  auto transfer = co_await connector_->Open(std::move(request), request_id, CancelSignal());
  ApiResponseHead head = co_await transfer->Headers();
  co_return std::make_unique<ApiResponse>(std::move(transfer), std::move(head), request_id,
                                          started_ms);
}

QCoro::Task<std::string> ApiClient::ReadResponseBody(
    ApiResponse& response, std::optional<DiagnosticRequestCancellation> cancellation) {
  co_return co_await ReadBody(response, std::move(cancellation));
}

QCoro::Task<std::string> ApiClient::ReadBody(
    ApiResponse& response, std::optional<DiagnosticRequestCancellation> cancellation) {
  static_cast<void>(cancellation);
  const std::vector<uint8_t> bytes = co_await response.transfer().Body();
  co_return std::string(bytes.begin(), bytes.end());
}

QCoro::Task<Json> ApiClient::ReadJsonObject(
    ApiResponse& response, std::optional<DiagnosticRequestCancellation> cancellation) {
  const std::string text = co_await ReadResponseBody(response, std::move(cancellation));
  co_return ReadReplyJsonObject(text);
}

}  // namespace kivovpn::app
