/*
 * Reduces a URL to scheme, host and port in one normal form, so two origins can be compared member
 * by member. libcurl does the parsing; any part that is missing or unreadable makes the whole
 * result empty.
 */
#include "app/account/api_origin.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::app {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> Part(CURLU* url, CURLUPart part, unsigned int flags) {
  char* text = nullptr;
  // libcurl allocates the text, so it is copied and then released with curl_free.
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string copy(text);
  curl_free(text);
  return copy;
}

}  // namespace

std::optional<ApiOrigin> ParseApiOrigin(std::string_view url) {
  const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return std::nullopt;
  // Only what the URL says: no scheme guessed, none taken from a default.
  if (curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::optional<std::string> scheme = Part(parsed.get(), CURLUPART_SCHEME, 0);
  std::optional<std::string> host = Part(parsed.get(), CURLUPART_HOST, 0);
  const std::optional<std::string> port = Part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty() || !port) return std::nullopt;
  // "[::1]" becomes "::1".
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  ApiOrigin origin{platform::LowerAscii(*scheme), platform::LowerAscii(*host), 0};
  const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), origin.port);
  // The number must use up the whole text; a partly read port is refused.
  if (error != std::errc() || end != port->data() + port->size()) return std::nullopt;
  return origin;
}

}  // namespace kivovpn::app
