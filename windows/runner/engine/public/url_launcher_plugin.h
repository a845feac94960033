// The URL-launcher plug-in of the engine: opens http and https addresses in the user's default
// browser, on the channel "kivovpn/url_launcher".
#pragma once

#include "windows/runner/engine/public/plugin_registrar.h"

namespace kivovpn::engine {

inline constexpr char kUrlLauncherPluginName[] = "UrlLauncherPlugin";
inline constexpr char kUrlLauncherChannelName[] = "kivovpn/url_launcher";

void RegisterUrlLauncherPlugin(PluginRegistrar& registrar);

}  // namespace kivovpn::engine
