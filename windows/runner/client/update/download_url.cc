#include "windows/runner/client/update/download_url.h"

#include <string_view>

#include "windows/runner/common/integrity/utf8_to_wide.h"
#include "windows/runner/platform/core/ascii_case.h"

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

// A port is 1..65535 in decimal; an empty one means the scheme's own.
bool IsPort(std::string_view port) {
  if (port.size() > 5) return false;
  uint32_t value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return port.empty() || (value >= 1 && value <= 65535);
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

  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return Refused(kErrorUrlInvalid);
  const std::string_view scheme(text.data(), scheme_end);
  const bool https = EqualsIgnoringCase(scheme, "https");
  if (!https && !EqualsIgnoringCase(scheme, "http")) return Refused(kErrorUrlUnrecognizedScheme);
  // The remaining control characters would not survive the request line either.
  for (const char c : text) {
    if (IsControl(c)) return Refused(kErrorUrlInvalid);
  }
  const std::string_view rest = std::string_view(text).substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  const std::string_view host_port =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = host_port;
  std::string_view port;
  if (!host_port.empty() && host_port.front() == '[') {
    const size_t close = host_port.find(']');
    if (close == std::string_view::npos) return Refused(kErrorUrlInvalid);
    host = host_port.substr(0, close + 1);
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty() && after.front() != ':') return Refused(kErrorUrlInvalid);
    if (!after.empty()) port = after.substr(1);
  } else if (const size_t colon = host_port.rfind(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  if (!IsPort(port)) return Refused(kErrorUrlInvalid);

  // The address split; now the rules of what may be fetched.
  if (!https || host.empty() || at != std::string_view::npos ||
      text.find('#') != std::string::npos) {
    return Refused(0);
  }
  DownloadUrlCheck check;
  check.accepted = true;
  check.url = text;
  check.host = std::string(host);
  return check;
}

}  // namespace kivovpn::client
