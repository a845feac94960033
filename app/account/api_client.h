// The account-service client: one request core that numbers, traces, heads and times every call
// to the service, reads replies within 1 MiB and turns replies outside 2xx into ApiException.
// The operations on the service are built on it.
#pragma once

#include <QCoro/QCoroTask>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/account/api_connector.h"
#include "app/account/api_response.h"
#include "app/account/curl_event_loop.h"
#include "app/core/models.h"
#include "app/diagnostics/diagnostic_request_cancellation.h"
#include "app/runtime/channel_client.h"
#include "app/runtime/clock.h"
#include "app/runtime/timer_service.h"
#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::app {

class ResolvedApiConnector;
class WindowsTlsTrust;
class WireGuardBridge;

// The whole exchange of one request (open, headers and every body wait) fits in this.
inline constexpr std::chrono::seconds kApiRequestBudget{20};

struct ApiClientSettings {
  // "https://host[:port]" the paths are put after.
  std::string base_uri;
  // The product's own service origin ("https://" + the built-in host): a base URI with this origin
  // goes through the resolved connection, any other is reached by name directly.
  std::string builtin_origin;
  // The built-in roots the service's chain is checked against.
  std::filesystem::path ca_bundle;
};

struct ApiRequestOptions {
  // A JSON object sent as its text.
  std::optional<Json> body = std::nullopt;
  // Raw bytes sent as they are (the diagnostic report).
  std::optional<std::vector<uint8_t>> body_bytes = std::nullopt;
  // The bearer token; refused before sending when it is not 1 to 8,192 of "!".."~".
  std::optional<platform::SecretBytes> token = std::nullopt;
  std::string cache_control = "no-store";
  std::optional<std::string> if_none_match = std::nullopt;
  // A 304 reply is returned instead of failing.
  bool allow_not_modified = false;
  std::optional<DiagnosticRequestCancellation> cancellation = std::nullopt;
};

class ApiClient {
 public:
  ApiClient(ApiClientSettings settings, ChannelClient& channels, TimerService& timers,
            const Clock& clock);
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // `method` is "GET", "POST" or "DELETE"; `path` starts with "/v1/" and may carry a query.
  // Returns the reply with status 2xx (or 304 when allowed) and its body unread; any other status
  // is an ApiException built from the reply's error envelope. 408 "request_timeout" once the
  // budget ran out; DiagnosticsFailure "diagnostic_cancelled" once the cancellation fired; the
  // connection's failures as they come.
  QCoro::Task<std::unique_ptr<ApiResponse>> Request(std::string method, std::string path,
                                                    ApiRequestOptions options);
  // The same with the default options. (Overloads, not default arguments: a braced temporary in
  // a co_await expression trips GCC 12, so callers never need one.)
  QCoro::Task<std::unique_ptr<ApiResponse>> Request(std::string method, std::string path);

  // The whole body as UTF-8 text, within the request's budget and 1 MiB. The caller keeps
  // `response` alive until this ends; a body is read once.
  QCoro::Task<std::string> ReadResponseBody(
      ApiResponse& response, std::optional<DiagnosticRequestCancellation> cancellation);
  QCoro::Task<std::string> ReadResponseBody(ApiResponse& response);
  // The body as a JSON object: FormatError for text that is not JSON, TypeError for another value.
  QCoro::Task<Json> ReadJsonObject(ApiResponse& response,
                                   std::optional<DiagnosticRequestCancellation> cancellation);
  QCoro::Task<Json> ReadJsonObject(ApiResponse& response);

  // Forgets the service's resolved addresses (the built-in service's connection only).
  void InvalidateBootstrapCache();

  const std::string& base_uri() const { return settings_.base_uri; }

  // ---- The operations on the service (declared and defined by the endpoints) ----

 private:
  QCoro::Task<std::unique_ptr<ApiResponse>> Exchange(std::string method, std::string path,
                                                     ApiRequestOptions options, int64_t request_id,
                                                     int64_t started_ms);
  QCoro::Task<std::string> ReadBody(ApiResponse& response,
                                    std::optional<DiagnosticRequestCancellation> cancellation);
  // What is left of the budget of a request started at `started_ms`; 408 when nothing is.
  std::chrono::milliseconds Remaining(int64_t started_ms) const;
  int64_t Since(int64_t started_ms) const;

  ApiClientSettings settings_;
  ChannelClient& channels_;
  TimerService& timers_;
  const Clock& clock_;
  CurlEventLoop loop_;
  // The desktop client's resolver and trust check, which the built-in service's connection uses.
  std::unique_ptr<WireGuardBridge> wireguard_;
  std::unique_ptr<WindowsTlsTrust> windows_trust_;
  std::unique_ptr<ApiConnector> connector_;
  // The resolved connector when there is one (owned by connector_), for the cache's invalidation.
  ResolvedApiConnector* resolved_ = nullptr;
};

}  // namespace kivovpn::app
