// An https address taken from outside input, split and held to RFC 3986's characters: a host, an
// optional port, a path and a query, never a user name or a fragment. Qt-free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivovpn::app {

struct HttpsUri {
  // Lower case; a bracketed IPv6 literal keeps its brackets.
  std::string host;
  uint16_t port = 443;
  // As written (percent escapes kept): empty or starting with "/".
  std::string path;
  std::optional<std::string> query;

  // "https://" + host, ":" + port unless 443, path and "?" + query: equal addresses give equal
  // texts whatever the case of the scheme and host or a written default port.
  std::string Text() const;

  friend bool operator==(const HttpsUri&, const HttpsUri&) = default;
};

// Nothing when the text is not "https://" (any case) with a non-empty host of RFC 3986's
// characters, a port of 1..65535 when one is written (an empty one counts as none), and a path
// and query of its characters with well-formed percent escapes; also nothing for a user name, a
// fragment, a zone in an IPv6 literal or any character outside printable ASCII.
std::optional<HttpsUri> ParseHttpsUri(std::string_view text);

}  // namespace kivovpn::app
