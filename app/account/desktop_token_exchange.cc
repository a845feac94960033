/*
 * Builds the JSON body that trades a browser code and its verifier for a session, and reads the
 * reply. CheckRequest has to pass before RequestBody, which sets the caller's bytes between JSON
 * quotes exactly as they are. ReadReply then accepts one status only and turns the listed parsing
 * errors into the failure that InvalidResponse builds. No state is kept between the calls.
 */
#include "app/account/desktop_token_exchange.h"

#include "app/account/api_exception.h"
#include "app/account/api_reply_body.h"
#include "app/account/browser_auth_uri.h"
#include "app/model/iso_date_time.h"

namespace kivovpn::app {
namespace {

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

[[noreturn]] void ThrowInvalidResponse(int status) {
  throw DesktopTokenExchange::InvalidResponse(status);
}

}  // namespace

ApiException DesktopTokenExchange::InvalidResponse(int status) {
  // The two statuses differ on purpose: a reply of 200 gives status_code 502 and
  // diagnostic_http_status 200.
  return ApiException(ApiExceptionFields{
      .status_code = 502, .error_code = kInvalidResponse, .diagnostic_http_status = status});
}

void DesktopTokenExchange::CheckRequest(std::span<const uint8_t> code,
                                        std::span<const uint8_t> verifier,
                                        std::string_view redirect_uri) {
  if (!IsDesktopTokenRequestValid(code, verifier, redirect_uri)) {
    throw ApiException::Local(400, kInvalidRequest);
  }
}

platform::SecretBytes DesktopTokenExchange::RequestBody(std::span<const uint8_t> code,
                                                        std::span<const uint8_t> verifier,
                                                        std::string_view redirect_uri) {
  // The code and verifier go from the caller's spans straight into SecretBytes, with no
  // std::string copy between.
  platform::SecretBytes body;
  body.append(Bytes(R"({"client_id":")"));
  body.append(Bytes(kDesktopClientId));
  body.append(Bytes(R"(","code":")"));
  body.append(code);
  body.append(Bytes(R"(","redirect_uri":")"));
  body.append(Bytes(redirect_uri));
  body.append(Bytes(R"(","code_verifier":")"));
  body.append(verifier);
  body.append(Bytes(R"("})"));
  return body;
}

AuthSession DesktopTokenExchange::ReadReply(int status, std::string_view body_text) {
  if (status != 201) ThrowInvalidResponse(status);
  try {
    const Json object = ReadReplyJsonObject(body_text);
    const auto expires_at = object.find("expires_at");
    // The type is tested first because get_ref below needs a string.
    if (expires_at == object.end() || !expires_at->is_string()) ThrowInvalidResponse(status);
    const std::string& text = expires_at->get_ref<const std::string&>();
    // Length goes first, so the date parser sees at most 64 characters.
    if (text.size() > kMaxExpiresAt || !ParseIsoDateTime(text)) ThrowInvalidResponse(status);
    return AuthSession::FromJson(object);
  } catch (const FormatError&) {
    ThrowInvalidResponse(status);
  } catch (const TypeError&) {
    ThrowInvalidResponse(status);
  }
}

}  // namespace kivovpn::app
