// The tray plug-in of the engine: the notification-area icon, its tool tip and context menu on
// the channel "kivovpn/tray", and the balloon the host shows through the same icon.
#pragma once

#include <string_view>

#include "windows/runner/engine/public/engine.h"
#include "windows/runner/engine/public/plugin_registrar.h"

namespace kivovpn::engine {

inline constexpr char kTrayPluginName[] = "TrayIconPlugin";
inline constexpr char kTrayChannelName[] = "kivovpn/tray";

class TrayIconPlugin : public Plugin {
 public:
  // False (and nothing shown) without a visible tray icon.
  virtual bool ShowMessage(std::string_view title, std::string_view text) = 0;
};

// Registers the plug-in with its registrar (kTrayPluginName) and returns it; it lives as long as
// the engine.
TrayIconPlugin* RegisterTrayIconPlugin(PluginRegistrar& registrar);
// The plug-in registered under kTrayPluginName, or null.
TrayIconPlugin* FindTrayIconPlugin(Engine& engine);

}  // namespace kivovpn::engine
