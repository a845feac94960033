// The URL launcher's rule: which addresses may be handed to the default browser.
#pragma once

#include <QUrl>
#include <optional>
#include <string_view>

namespace kivovpn::engine {

// Longer than any address of the account service or its sign-in page.
inline constexpr size_t kMaxLaunchUrlBytes = 8192;

// The address when it is a well-formed absolute http or https URL with a host; anything else
// (file:, custom schemes that start programs, relative or malformed text) is refused.
std::optional<QUrl> LaunchableUrl(std::string_view text);

}  // namespace kivovpn::engine
