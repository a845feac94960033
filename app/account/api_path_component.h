// An identifier placed in a request path: percent-encoded as one path component, so whatever it
// holds ("/", "?", "#", "%", "..") stays inside its own segment of the path the service routes.
// Qt-free.
#pragma once

#include <string>
#include <string_view>

namespace kivovpn::app {

// Every byte but ASCII letters, digits, "-", "_" and "~" as "%XX" (upper-case hexadecimal). The
// dot is encoded too: a component "." or ".." would otherwise be folded away as a dot segment on
// the way out.
std::string EncodePathComponent(std::string_view component);

}  // namespace kivovpn::app
