/*
 * Turns an https address into its parts and back. Parsing first refuses what rules out the whole
 * text (another scheme, a byte outside visible ASCII, a fragment), then cuts the rest at the first
 * "/" or "?" and holds each piece to its own character set, so nothing is returned unless every
 * piece passes. The way back leaves out port 443.
 */
#include "app/account/https_uri.h"

#include <cstddef>

#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::app {
namespace {

constexpr std::string_view kScheme = "https://";
constexpr uint32_t kMaxPort = 65535;

bool IsHexDigit(char c) {
  return platform::IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsUnreserved(char c) {
  return platform::IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool IsSubDelimiter(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or starts a "%HH" escape.
bool HasOnlyUriCharacters(std::string_view text, std::string_view extra) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must be there: in "%4" i + 2 equals the size, so it is refused, while "%41"
      // passes and the loop steps over its digits.
      if (i + 2 >= text.size()) return false;
      if (!IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) return false;
      i += 2;
    } else if (!IsUnreserved(c) && !IsSubDelimiter(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool IsIpv6Literal(std::string_view host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  const std::string_view inner = host.substr(1, host.size() - 2);
  bool has_colon = false;
  for (const char c : inner) {
    if (c == ':') {
      has_colon = true;
    } else if (!IsHexDigit(c) && c != '.') {
      return false;
    }
  }
  return has_colon;
}

std::optional<uint16_t> ReadPort(std::string_view digits) {
  if (digits.empty()) return 443;
  // Five digits make at most 99999, so the sum cannot overflow before the range check. "00443"
  // reads as 443.
  if (digits.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (const char c : digits) {
    if (!platform::IsDigit(c)) return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port == 0 || port > kMaxPort) return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace

std::string HttpsUri::Text() const {
  std::string text = std::string(kScheme) + host;
  if (port != 443) text += ":" + std::to_string(port);
  text += path;
  if (query) text += "?" + *query;
  return text;
}

std::optional<HttpsUri> ParseHttpsUri(std::string_view text) {
  if (text.size() < kScheme.size() ||
      !platform::EqualsIgnoringCase(text.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return std::nullopt;
  }
  if (text.find('#') != std::string_view::npos) return std::nullopt;

  const std::string_view rest = text.substr(kScheme.size());
  const size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  // The npos case needs its own branch, as substr throws for a start past the end.
  const std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  // The port follows the last colon outside an IPv6 literal's brackets.
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  // In "[::1]:8443" the bracket is at 4 and the last colon at 5, so a port follows; in "[::1]" the
  // last colon is at 2, inside the literal.
  const bool has_port =
      colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  const std::string_view host = has_port ? authority.substr(0, colon) : authority;
  const std::optional<uint16_t> port =
      ReadPort(has_port ? authority.substr(colon + 1) : std::string_view());
  if (host.empty() || !port) return std::nullopt;
  // front() relies on the empty host having been refused above.
  if (host.front() == '[' ? !IsIpv6Literal(host) : !HasOnlyUriCharacters(host, "")) {
    return std::nullopt;
  }

  const size_t query_start = tail.find('?');
  const std::string_view path = tail.substr(0, query_start);
  if (!HasOnlyUriCharacters(path, ":@/")) return std::nullopt;
  HttpsUri uri{platform::LowerAscii(host), *port, std::string(path), std::nullopt};
  if (query_start != std::string_view::npos) {
    // Only the first "?" separates: "/a?b?c" gives the path "/a" and the query "b?c".
    const std::string_view query = tail.substr(query_start + 1);
    if (!HasOnlyUriCharacters(query, ":@/?")) return std::nullopt;
    uri.query = std::string(query);
  }
  return uri;
}

}  // namespace kivovpn::app
