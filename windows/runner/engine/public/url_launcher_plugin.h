// The URL-launcher plug-in of the engine: opens http and https addresses in the user's default
// browser, on the channel "kivovpn/url_launcher". The plug-in never starts a program itself: the
// host hands it the function that does, so that what the browser sends stays outside whatever
// the host's own process is allowed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/engine/public/plugin_registrar.h"

namespace kivovpn::engine {

inline constexpr char kUrlLauncherPluginName[] = "UrlLauncherPlugin";
inline constexpr char kUrlLauncherChannelName[] = "kivovpn/url_launcher";

// Starts a program: argv[0] found on PATH, then its arguments. True once it has started.
using ProgramLaunch = std::function<bool(const std::vector<std::string>& argv)>;

// The desktop's opener of an address in the default browser, with the address checked before.
inline constexpr char kUrlOpenerProgram[] = "xdg-open";
std::vector<std::string> OpenUrlCommand(std::string_view checked_url);

// `launch` starts the opener; without one no address is opened (the call answers false).
void RegisterUrlLauncherPlugin(PluginRegistrar& registrar, ProgramLaunch launch);

}  // namespace kivovpn::engine
