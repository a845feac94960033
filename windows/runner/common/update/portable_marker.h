// The file beside the client that marks its folder as a portable installation, and the exact
// content a portable folder must hold in it to be updated in place.
#pragma once

#include <string_view>

namespace kivovpn::update {

inline constexpr std::string_view kPortableMarkerName = "kivovpn.portable";
// "KivoVPN portable" + " v1" + line feed: 20 bytes.
inline constexpr std::string_view kPortableMarkerText = "KivoVPN portable v1\n";

}  // namespace kivovpn::update
