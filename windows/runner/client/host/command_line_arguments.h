// The program's arguments after its name as the application module gets them: UTF-8 texts of at
// most kMaxArgumentCharacters UTF-16 characters, an argument that is not valid UTF-8 becoming an
// empty text.
#pragma once

#include <string>
#include <vector>

namespace kivovpn::client {

inline constexpr int kMaxArgumentCharacters = 32767;

std::vector<std::string> ReadCommandLineArguments(int argc, const char* const* argv);

// Whether the window stays hidden at its first frame: a "--minimized" start while a tray icon can
// bring it back.
bool StartsHidden(const std::vector<std::string>& arguments, bool tray_available);

}  // namespace kivovpn::client
