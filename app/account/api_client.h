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
#include "app/account/diagnostic_request_cancellation.h"
#include "app/account/subscription_models.h"
#include "app/account/windows_update_cache.h"
#include "app/account/windows_update_manifests.h"
#include "app/model/models.h"
#include "app/model/report/diagnostic_receipt.h"
#include "app/model/report/frozen_diagnostic_report.h"
#include "app/runtime/channel_client.h"
#include "app/runtime/clock.h"
#include "app/runtime/timer_service.h"
#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::app {

class CachedWindowsUpdateManifests;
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
  // A JSON text that holds secrets, sent as it is and kept in the wiping type (the sign-in code
  // exchange).
  std::optional<platform::SecretBytes> secret_body = std::nullopt;
  // The bearer token; refused before sending when it is not 1 to 8,192 of "!".."~".
  std::optional<platform::SecretBytes> token = std::nullopt;
  std::string cache_control = "no-store";
  std::optional<std::string> if_none_match = std::nullopt;
  // A 304 reply is returned instead of failing.
  bool allow_not_modified = false;
  std::optional<DiagnosticRequestCancellation> cancellation = std::nullopt;
};

class ApiClient final : public WindowsUpdateManifests {
 public:
  ApiClient(ApiClientSettings settings, ChannelClient& channels, TimerService& timers,
            const Clock& clock);
  ~ApiClient() override;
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
  // Each is one request under /v1 with Cache-Control "no-store"; identifiers in a path are
  // percent-encoded as one component. Besides the errors of Request and the body readers, each
  // fails as its comment says; none retries.

  // POST /v1/auth/login, no token; the body is built and sent in the wiping buffer.
  QCoro::Task<AuthSession> Login(std::string email, platform::SecretBytes password);
  // POST /v1/auth/desktop/token, no token: the browser sign-in's code and PKCE verifier for a
  // session. ApiException 400 "desktop_auth_invalid_request", before anything is sent, unless the
  // code is canonical, the verifier of the PKCE form and the redirect URI the loopback callback's;
  // 502 "browser_auth_invalid_response" with the reply's status for a success other than 201 (its
  // body read and dropped) or a 201 that does not read as a session.
  QCoro::Task<AuthSession> ExchangeWindowsBrowserCode(platform::SecretBytes code,
                                                      platform::SecretBytes code_verifier,
                                                      std::string redirect_uri);
  // GET /v1/me.
  QCoro::Task<UserProfile> Me(platform::SecretBytes token);
  // GET /v1/locations, no token: TypeError without a list of objects under "locations".
  QCoro::Task<std::vector<Location>> Locations();
  // GET /v1/devices.
  QCoro::Task<DeviceList> Devices(platform::SecretBytes token);
  // POST /v1/devices; "ip_families" is sent only when given. 502 "invalid_device_configuration"
  // for a configuration that is malformed or, with IPv6 asked for, not IPv4 then IPv6.
  QCoro::Task<DeviceConfiguration> RegisterDevice(
      std::string location_id, std::string device_name, std::string public_key,
      platform::SecretBytes token, std::optional<std::vector<IpFamily>> ip_families = std::nullopt);
  // DELETE /v1/devices/{device}; the reply's body is read and dropped.
  QCoro::Task<void> RevokeDevice(std::string device_id, platform::SecretBytes token);
  // POST /v1/devices/{device}/profiles/openvpn: only a 201 marked no-store is read; anything
  // else, or an activation that is malformed, for another device or (IPv6 asked for) not IPv4
  // then IPv6, is 502 "invalid_activation_response".
  QCoro::Task<OpenVpnActivation> CreateOpenVpnProfile(
      std::string csr_pem, std::string device_id, std::optional<std::vector<IpFamily>> ip_families,
      platform::SecretBytes token);
  // POST /v1/devices/{device}/profiles/openvpn/renew: as the creation, never with IP families.
  QCoro::Task<OpenVpnActivation> RenewOpenVpnProfile(std::string csr_pem, std::string device_id,
                                                     platform::SecretBytes token);
  // DELETE /v1/devices/{device}/profiles/openvpn; the reply's body is read and dropped.
  QCoro::Task<void> RevokeOpenVpnProfile(std::string device_id, platform::SecretBytes token);
  // POST /v1/devices/{device}/location-migrations: 200 or 202 marked no-store, else 502
  // "invalid_migration_response" (also for any fault of the reply).
  QCoro::Task<LocationMigration> StartLocationMigration(std::string device_id,
                                                        std::string target_location_id,
                                                        platform::SecretBytes token);
  // GET /v1/devices/{device}/location-migrations/{migration}: as the start, 200 only.
  QCoro::Task<LocationMigration> GetLocationMigration(std::string device_id,
                                                      std::string migration_id,
                                                      platform::SecretBytes token);
  // GET /v1/billing/subscription: 502 "subscription_response_invalid" for any fault of the reply.
  QCoro::Task<app::Subscription> Subscription(platform::SecretBytes token);
  // GET /v1/updates/windows/latest?arch=…&channel=stable&package=…, no token, through the
  // client's manifest cache: an answer is reused while fresh, one request per key is in flight,
  // a revalidation asks with the stored entity tag and takes a 304. None when the service has no
  // update ("update_not_available"). FormatError for an architecture other than "x64" and "arm64"
  // and for a reply that does not read as a manifest; the request's failures otherwise.
  QCoro::Task<std::optional<WindowsUpdateRelease>> LatestWindowsUpdate(
      std::string arch, WindowsUpdatePackage package, ManifestFreshness freshness) override;

  // POST /v1/diagnostics with the report's bytes as they are. DiagnosticsFailure
  // "diagnostic_cancelled" once `cancellation` fired (before, during or after the exchange),
  // "diagnostic_session_required" for an empty token, both before any request.
  QCoro::Task<DiagnosticReceipt> SubmitDiagnostic(DiagnosticRequestCancellation cancellation,
                                                  FrozenDiagnosticReport report,
                                                  platform::SecretBytes token);

 private:
  // The operations' shared parts.
  QCoro::Task<std::unique_ptr<ApiResponse>> Call(std::string method, std::string path,
                                                 std::optional<Json> body,
                                                 std::optional<platform::SecretBytes> token);
  QCoro::Task<void> Drain(ApiResponse& response);
  // The manifest cache's one request, its reply read whole.
  QCoro::Task<WindowsUpdateManifestReply> SendWindowsUpdateManifestRequest(
      WindowsUpdateManifestRequest request);
  QCoro::Task<OpenVpnActivation> OpenVpnActivationCall(std::string path, Json body,
                                                       std::string device_id, bool asks_for_ipv6,
                                                       platform::SecretBytes token);
  QCoro::Task<LocationMigration> LocationMigrationCall(std::string method, std::string path,
                                                       std::optional<Json> body,
                                                       std::string device_id, bool accepts_202,
                                                       platform::SecretBytes token);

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
  std::unique_ptr<CachedWindowsUpdateManifests> update_manifests_;
};

}  // namespace kivovpn::app
