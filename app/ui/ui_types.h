// Makes the look known to QML under one import, "KivoVpn.Ui": the singletons Theme and
// Environment and the control set, all from the module itself (nothing found on an import path).
#pragma once

class QQmlEngine;

namespace kivovpn::app::ui {

class Theme;
class UiEnvironment;

inline constexpr char kUiImportUri[] = "KivoVpn.Ui";

// Call before `engine` loads its first component that imports QtQuick.Controls: it also makes
// Material the controls' style. The theme and the environment stay the caller's and must outlive
// the engine's use of them; one that goes first is no longer handed out.
void RegisterUiTypes(QQmlEngine& engine, Theme& theme, UiEnvironment& environment);

}  // namespace kivovpn::app::ui
