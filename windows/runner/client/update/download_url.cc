#include "windows/runner/client/update/download_url.h"

#include <optional>
#include <string_view>
#include <utility>

#include "windows/runner/common/integrity/utf8_to_wide.h"
#include "windows/runner/platform/core/ascii_case.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::client {
namespace {

using platform::EqualsIgnoringCase;

// UTF-16 units of well-formed UTF-8: one per character, two for those beyond the basic plane.
size_t Utf16Units(std::string_view text) {
  size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;
  }
  return units;
}

bool IsControl(char c) {
  const auto byte = static_cast<uint8_t>(c);
  return byte < 0x20 || byte == 0x7F;
}

DownloadUrlCheck Refused(uint32_t error) {
  DownloadUrlCheck check;
  check.error = error;
  return check;
}

// The part as the parser holds it; empty when it is absent.
std::optional<std::string> UrlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

}  // namespace

DownloadUrlCheck CheckDownloadUrl(std::span<const uint8_t> url) {
  const std::string text =
      integrity::Utf8ToWide({reinterpret_cast<const char*>(url.data()), url.size()});
  const size_t units = Utf16Units(text);
  if (text.empty() || units > kMaxDownloadUrlCharacters) return Refused(0);
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\t') return Refused(0);
  }
  // The remaining control characters would not survive the request line either.
  for (const char c : text) {
    if (IsControl(c)) return Refused(kErrorUrlInvalid);
  }

  CurlUrl parsed(curl_url());
  if (!parsed) return Refused(platform::kErrorNotEnoughMemory);
  // Any scheme is split, so that one other than http or https is told apart from no address.
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return Refused(kErrorUrlInvalid);
  }
  const std::optional<std::string> scheme = UrlPart(parsed.get(), CURLUPART_SCHEME);
  const bool https = scheme && EqualsIgnoringCase(*scheme, "https");
  if (!https && !(scheme && EqualsIgnoringCase(*scheme, "http"))) {
    return Refused(kErrorUrlUnrecognizedScheme);
  }
  // A port is 1..65535; the parser refuses what is beyond, not 0.
  if (UrlPart(parsed.get(), CURLUPART_PORT) == "0") return Refused(kErrorUrlInvalid);

  // The address split; now the rules of what may be fetched. An empty fragment, which the parser
  // drops, is refused with the rest.
  const std::optional<std::string> host = UrlPart(parsed.get(), CURLUPART_HOST);
  if (!https || !host || host->empty() || UrlPart(parsed.get(), CURLUPART_USER) ||
      UrlPart(parsed.get(), CURLUPART_PASSWORD) || UrlPart(parsed.get(), CURLUPART_OPTIONS) ||
      UrlPart(parsed.get(), CURLUPART_FRAGMENT) || text.find('#') != std::string::npos) {
    return Refused(0);
  }
  DownloadUrlCheck check;
  check.accepted = true;
  check.url = std::move(parsed);
  check.host = *host;
  return check;
}

std::string DownloadUrlText(const DownloadUrlCheck& check) {
  if (!check.accepted || !check.url) return {};
  return UrlPart(check.url.get(), CURLUPART_URL).value_or(std::string());
}

}  // namespace kivovpn::client
