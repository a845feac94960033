// The favourite and recent location lists as the protected store keeps them: the ids joined with
// line feeds, without empty ids or repeats. Qt-free.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivovpn::app {

// Empty ids and ids holding a line feed are dropped, repeats removed, the first place kept.
std::string EncodeLocationIds(std::span<const std::string> ids);

// Split at line feeds, empty ids and repeats dropped; nothing stored is the empty list.
std::vector<std::string> DecodeLocationIds(std::optional<std::string_view> stored);

}  // namespace kivovpn::app
