// The operations of the account service on the request core: each builds its path and body,
// chooses which replies count as success and turns the reply into its model.
#include <chrono>
#include <utility>

#include "app/account/api_client.h"
#include "app/account/api_exception.h"
#include "app/account/api_operation_replies.h"
#include "app/account/api_path_component.h"
#include "app/account/desktop_token_exchange.h"
#include "app/model/report/diagnostics_failure.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

// {"email": …, "password": …} built in the wiping buffer: the password is never copied into a
// JSON value, whose text could not be wiped.
platform::SecretBytes LoginBody(const std::string& email, const platform::SecretBytes& password) {
  // Appends literal text as raw bytes, without its terminating zero, since the view carries the
  // length.
  const auto text = [](platform::SecretBytes& body, std::string_view part) {
    body.append(std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
  };
  platform::SecretBytes body;
  text(body, R"({"email":)");
  // The email is not secret here, so the JSON library quotes and escapes it; the password's quotes
  // and escapes are written by hand below.
  text(body, Json(email).dump());
  text(body, R"(,"password":")");
  constexpr char kHex[] = "0123456789abcdef";
  for (const uint8_t byte : password) {
    // JSON requires quotes, backslashes and bytes below 0x20 to be escaped; without this a
    // password could end its string early and change the object. For example, a"b is written as
    // a\"b.
    if (byte == '"' || byte == '\\') {
      body.push_back('\\');
      body.push_back(byte);
    } else if (byte < 0x20) {
      text(body, "\\u00");
      body.push_back(static_cast<uint8_t>(kHex[byte >> 4]));
      body.push_back(static_cast<uint8_t>(kHex[byte & 0x0f]));
    } else {
      // Bytes from 0x80 up are copied unchanged, so a UTF-8 password stays UTF-8; nothing here
      // checks that it is.
      body.push_back(byte);
    }
  }
  text(body, R"("})");
  return body;
}

// The id is encoded before it is joined, so a slash or question mark in it cannot add a segment or
// start a query.
std::string DevicePath(const std::string& device_id) {
  return "/v1/devices/" + EncodePathComponent(device_id);
}

}  // namespace

// Serves the operations that need only a JSON body and a token. Those with a secret body, raw
// bytes or a cancellation fill in ApiRequestOptions themselves and call Request.
QCoro::Task<std::unique_ptr<ApiResponse>> ApiClient::Call(
    std::string method, std::string path, std::optional<Json> body,
    std::optional<platform::SecretBytes> token) {
  ApiRequestOptions options;
  options.body = std::move(body);
  options.token = std::move(token);
  co_return co_await Request(std::move(method), std::move(path), std::move(options));
}

// Reads under the same rules as a body that is used: a timeout, an oversized body or text that is
// not UTF-8 still throws, even though the text is dropped.
QCoro::Task<void> ApiClient::Drain(ApiResponse& response) {
  static_cast<void>(co_await ReadResponseBody(response));
}

QCoro::Task<AuthSession> ApiClient::Login(std::string email, platform::SecretBytes password) {
  ApiRequestOptions options;
  // Goes into secret_body and not body, which would need the password inside a Json value.
  options.secret_body = LoginBody(email, password);
  const std::unique_ptr<ApiResponse> response =
      co_await Request("POST", "/v1/auth/login", std::move(options));
  co_return AuthSession::FromJson(co_await ReadJsonObject(*response));
}

QCoro::Task<AuthSession> ApiClient::ExchangeWindowsBrowserCode(platform::SecretBytes code,
                                                               platform::SecretBytes code_verifier,
                                                               std::string redirect_uri) {
  // Checked before the body is built, so bad input throws without a request being numbered or
  // traced.
  DesktopTokenExchange::CheckRequest(code, code_verifier, redirect_uri);
  ApiRequestOptions options;
  options.secret_body = DesktopTokenExchange::RequestBody(code, code_verifier, redirect_uri);
  const std::unique_ptr<ApiResponse> response =
      co_await Request("POST", DesktopTokenExchange::kPath, std::move(options));
  // Read whatever the status: a success other than 201 has its body dropped before it fails.
  std::string text;
  // The handler only sets a flag and the throw follows after it, the pattern the request core uses
  // for coroutines.
  bool readable = true;
  try {
    text = co_await ReadResponseBody(*response);
  } catch (const FormatError&) {
    readable = false;  // not UTF-8: no session can come of it
  }
  if (!readable) throw DesktopTokenExchange::InvalidResponse(response->status());
  // The status is passed along because a success other than 201 is refused there, even if its text
  // would read as a session.
  co_return DesktopTokenExchange::ReadReply(response->status(), text);
}

QCoro::Task<UserProfile> ApiClient::Me(platform::SecretBytes token) {
  const std::unique_ptr<ApiResponse> response =
      co_await Call("GET", "/v1/me", std::nullopt, std::move(token));
  co_return UserProfile::FromJson(co_await ReadJsonObject(*response));
}

QCoro::Task<std::vector<Location>> ApiClient::Locations() {
  // Both the body and the token are absent, so no bearer token is handed to the request.
  const std::unique_ptr<ApiResponse> response =
      co_await Call("GET", "/v1/locations", std::nullopt, std::nullopt);
  co_return LocationsFromReply(co_await ReadJsonObject(*response));
}

QCoro::Task<DeviceList> ApiClient::Devices(platform::SecretBytes token) {
  const std::unique_ptr<ApiResponse> response =
      co_await Call("GET", "/v1/devices", std::nullopt, std::move(token));
  co_return DeviceList::FromJson(co_await ReadJsonObject(*response));
}

QCoro::Task<DeviceConfiguration> ApiClient::RegisterDevice(
    std::string location_id, std::string device_name, std::string public_key,
    platform::SecretBytes token, std::optional<std::vector<IpFamily>> ip_families) {
  Json body = Json::object();
  body["name"] = std::move(device_name);
  body["public_key"] = std::move(public_key);
  body["location_id"] = std::move(location_id);
  // The key is left out when no families were given, which differs from sending an empty list.
  if (ip_families) body["ip_families"] = IpFamiliesJson(*ip_families);
  const std::unique_ptr<ApiResponse> response =
      co_await Call("POST", "/v1/devices", std::move(body), std::move(token));
  // A body that is not a JSON object fails here, as itself.
  const Json object = co_await ReadJsonObject(*response);
  // The check uses the same families that were sent, so IPv6 is demanded of the reply only if it
  // was asked for. Do not move ip_families away before this.
  co_return DeviceConfigurationFromReply(object, AsksForIpv6(ip_families));
}

QCoro::Task<void> ApiClient::RevokeDevice(std::string device_id, platform::SecretBytes token) {
  const std::unique_ptr<ApiResponse> response =
      co_await Call("DELETE", DevicePath(device_id), std::nullopt, std::move(token));
  // The device is reported as revoked only after the reply was read to its end.
  co_await Drain(*response);
}

QCoro::Task<OpenVpnActivation> ApiClient::CreateOpenVpnProfile(
    std::string csr_pem, std::string device_id, std::optional<std::vector<IpFamily>> ip_families,
    platform::SecretBytes token) {
  Json body = Json::object();
  body["csr_pem"] = std::move(csr_pem);
  if (ip_families) body["ip_families"] = IpFamiliesJson(*ip_families);
  // Built while device_id still holds its text; the call below moves it away. The id is passed on
  // so the reply can be checked against the device that was asked for.
  std::string path = DevicePath(device_id) + "/profiles/openvpn";
  co_return co_await OpenVpnActivationCall(std::move(path), std::move(body), std::move(device_id),
                                           AsksForIpv6(ip_families), std::move(token));
}

QCoro::Task<OpenVpnActivation> ApiClient::RenewOpenVpnProfile(std::string csr_pem,
                                                              std::string device_id,
                                                              platform::SecretBytes token) {
  std::string path = DevicePath(device_id) + "/profiles/openvpn/renew";
  Json body = Json::object();
  body["csr_pem"] = std::move(csr_pem);
  // Renewal sends no families, so it passes false and the reply is not held to the IPv4 then IPv6
  // rule.
  co_return co_await OpenVpnActivationCall(std::move(path), std::move(body), std::move(device_id),
                                           false, std::move(token));
}

QCoro::Task<OpenVpnActivation> ApiClient::OpenVpnActivationCall(std::string path, Json body,
                                                                std::string device_id,
                                                                bool asks_for_ipv6,
                                                                platform::SecretBytes token) {
  const std::unique_ptr<ApiResponse> response =
      co_await Call("POST", std::move(path), std::move(body), std::move(token));
  // The reply carries key material: anything but a fresh, unstored profile is refused.
  if (!IsActivationReplyAccepted(response->status(), response->Header("cache-control"))) {
    // The refused reply is read to its end before the 502. If that read fails, its own exception
    // is thrown in place of the 502.
    co_await Drain(*response);
    throw ApiException::Local(502, kInvalidActivationResponse);
  }
  const Json object = co_await ReadJsonObject(*response);
  // The id is compared with the reply's, so a profile issued for another device is not returned.
  co_return ActivationFromReply(object, device_id, asks_for_ipv6);
}

QCoro::Task<void> ApiClient::RevokeOpenVpnProfile(std::string device_id,
                                                  platform::SecretBytes token) {
  const std::unique_ptr<ApiResponse> response = co_await Call(
      "DELETE", DevicePath(device_id) + "/profiles/openvpn", std::nullopt, std::move(token));
  co_await Drain(*response);
}

QCoro::Task<LocationMigration> ApiClient::StartLocationMigration(std::string device_id,
                                                                 std::string target_location_id,
                                                                 platform::SecretBytes token) {
  std::string path = DevicePath(device_id) + "/location-migrations";
  Json body = Json::object();
  body["location_id"] = std::move(target_location_id);
  // The true lets a 202 through besides 200, since starting a migration may be accepted before it
  // is done.
  co_return co_await LocationMigrationCall("POST", std::move(path), std::move(body),
                                           std::move(device_id), true, std::move(token));
}

QCoro::Task<LocationMigration> ApiClient::GetLocationMigration(std::string device_id,
                                                               std::string migration_id,
                                                               platform::SecretBytes token) {
  // The two ids are encoded separately, so neither can spill into the other's segment.
  std::string path =
      DevicePath(device_id) + "/location-migrations/" + EncodePathComponent(migration_id);
  // The false makes a 202 an invalid reply here: asking about a migration must give a 200.
  co_return co_await LocationMigrationCall("GET", std::move(path), std::nullopt,
                                           std::move(device_id), false, std::move(token));
}

QCoro::Task<LocationMigration> ApiClient::LocationMigrationCall(
    std::string method, std::string path, std::optional<Json> body, std::string device_id,
    bool accepts_202, platform::SecretBytes token) {
  const std::unique_ptr<ApiResponse> response =
      co_await Call(std::move(method), std::move(path), std::move(body), std::move(token));
  if (!IsMigrationReplyAccepted(response->status(), accepts_202,
                                response->Header("cache-control"))) {
    // Reached for a 2xx status this operation does not take, or a reply not marked no-store;
    // statuses outside 2xx have already thrown in Request.
    co_await Drain(*response);
    throw ApiException::Local(502, kInvalidMigrationResponse);
  }
  // Decoded here rather than by the JSON reader: a body that is no JSON is this operation's 502.
  std::string text;
  try {
    // Text that is not UTF-8 fails here as a FormatError and becomes the 502; timeouts, cut
    // connections and oversized bodies keep their own errors.
    text = co_await ReadResponseBody(*response);
  } catch (const FormatError&) {
    throw ApiException::Local(502, kInvalidMigrationResponse);
  }
  // Taken after the body was read, so a Retry-After is measured from the moment the reply is
  // interpreted.
  const UtcInstant now{std::chrono::microseconds(clock_.UtcMicroseconds())};
  co_return MigrationFromReply(text, response->Header("retry-after"), now, device_id);
}

QCoro::Task<app::Subscription> ApiClient::Subscription(platform::SecretBytes token) {
  const std::unique_ptr<ApiResponse> response =
      co_await Call("GET", "/v1/billing/subscription", std::nullopt, std::move(token));
  Json object;
  try {
    // Text that is no JSON and JSON that is no object give the same 502. An ApiException, such as
    // the timeout or the service's own refusal, matches neither handler and passes through.
    object = co_await ReadJsonObject(*response);
  } catch (const FormatError&) {
    throw ApiException::Local(502, kSubscriptionResponseInvalid);
  } catch (const TypeError&) {
    throw ApiException::Local(502, kSubscriptionResponseInvalid);
  }
  co_return SubscriptionFromReply(object);
}

QCoro::Task<DiagnosticReceipt> ApiClient::SubmitDiagnostic(
    DiagnosticRequestCancellation cancellation, FrozenDiagnosticReport report,
    platform::SecretBytes token) {
  // Runs before the token check, so a cancelled submission without a session reads as cancelled.
  cancellation.Check();
  if (token.empty()) throw DiagnosticsFailure(kDiagnosticSessionRequired);
  try {
    ApiRequestOptions options;
    // Copies the report's bytes without decoding them, so the service receives exactly what was
    // frozen.
    options.body_bytes = std::vector<uint8_t>(report.body().begin(), report.body().end());
    options.token = std::move(token);
    options.cancellation = cancellation;
    const std::unique_ptr<ApiResponse> response =
        co_await Request("POST", "/v1/diagnostics", std::move(options));
    // The cancellation is handed over again because the one in the options covers the exchange
    // only up to the returned response; without it the body wait could not be cancelled.
    const Json object = co_await ReadJsonObject(*response, cancellation);
    // A cancel may arrive just as the body completes, when no wait is left to abort; checking here
    // keeps a receipt from being returned for it.
    cancellation.Check();
    // The report's id and the reply's status go in with the object, so the receipt is read against
    // the report that was sent.
    DiagnosticReceipt receipt =
        DiagnosticReceipt::FromJson(object, report.report_id(), response->status());
    // Removes the callback the wait guards registered, on success here and on failure below, so
    // the caller's cancellation keeps none from this submission.
    cancellation.ClearOnCancel();
    co_return receipt;
  } catch (...) {
    cancellation.ClearOnCancel();
    // A cancel that came while the exchange failed for another reason still reads as the cancel.
    if (cancellation.IsCancelled()) throw DiagnosticsFailure(kDiagnosticCancelled);
    // Without a cancel the original exception goes on with its type unchanged, so callers can
    // still tell a timeout from a refusal.
    throw;
  }
}

}  // namespace kivovpn::app
