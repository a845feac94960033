// What the desktop client does first, before it meets the service or Qt starts: the kill switch
// lets this process's sockets through, so no other code may get into it.
#pragma once

#include <array>
#include <string_view>

namespace kivovpn::client {

// The variables with which Qt 6 loads code, or compiled QML, from folders the starter chose:
// plug-ins (QT_PLUGIN_PATH, QT_QPA_PLATFORM_PLUGIN_PATH), QML modules and their plug-ins
// (QML2_IMPORT_PATH, QML_IMPORT_PATH, QML_PLUGIN_PATH) and the QML cache it runs in place of
// the sources (QML_DISK_CACHE_PATH). Plug-ins named by key (QT_QPA_PLATFORM, QT_QPA_PLATFORMTHEME,
// QT_IM_MODULE, QT_QUICK_CONTROLS_STYLE) then come from the system's folders alone.
inline constexpr std::array<std::string_view, 6> kQtCodePathVariables = {
    "QT_PLUGIN_PATH",  "QT_QPA_PLATFORM_PLUGIN_PATH", "QML2_IMPORT_PATH", "QML_IMPORT_PATH",
    "QML_PLUGIN_PATH", "QML_DISK_CACHE_PATH"};

// Makes the process one that no other process of its account may trace, and takes Qt's code-path
// variables out of its environment. The service checks what the dynamic loader was told at the
// start itself; a tracer that attached before this is seen by the service too.
void ShieldClientProcess();

}  // namespace kivovpn::client
