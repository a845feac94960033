// The rules a package's download address must meet before any request is made: HTTPS only, a
// host, no user name or password, no fragment, no line breaks or tabs, at most 8192 characters.
// The address is split by libcurl's URL parser, whose result the transfer itself then uses.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kivovpn::client {

// Counted in UTF-16 units, as the system's URL functions count.
inline constexpr size_t kMaxDownloadUrlCharacters = 8192;

// Reported when the address does not split into scheme, host and path, or names a scheme other
// than http or https.
inline constexpr uint32_t kErrorUrlInvalid = 12005;
inline constexpr uint32_t kErrorUrlUnrecognizedScheme = 12006;

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct DownloadUrlCheck {
  bool accepted = false;
  // When refused: the splitting's Win32 error, or 0 when the address split but breaks a rule.
  uint32_t error = 0;
  // The address as the transfer library parsed it, when accepted: the transfer is given this very
  // parse (CURLOPT_CURLU), never the text again.
  CurlUrl url;
  std::string host;
};

// Validates the UTF-8 address (1..32000 bytes, no NUL) by the rules above. Never throws.
DownloadUrlCheck CheckDownloadUrl(std::span<const uint8_t> url);

// The whole address of an accepted check as the transfer will request it; empty without one.
std::string DownloadUrlText(const DownloadUrlCheck& check);

}  // namespace kivovpn::client
