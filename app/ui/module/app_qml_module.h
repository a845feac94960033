// The application's one QML module, "KivoVpn.App": the look's singletons, the control set, the
// painted items, the texts, the controller's types and the root's screens, compiled ahead.
#pragma once

namespace kivovpn::app::ui {

inline constexpr char kAppModuleUri[] = "KivoVpn.App";

// Makes the module's types known to QML, once per process (QML's registry is process-wide); call
// before the first component that imports the module loads. Further calls do nothing.
void RegisterAppQmlModule();

}  // namespace kivovpn::app::ui
