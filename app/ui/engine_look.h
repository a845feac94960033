// Hands one engine its look: the theme and the environment that the module's singletons Theme
// and Environment give to that engine's components, and Material as the controls' style.
#pragma once

class QQmlEngine;

namespace kivovpn::app::ui {

class Theme;
class UiEnvironment;

// Call before `engine` loads its first component that imports QtQuick.Controls: it also makes
// Material the controls' style. The theme and the environment stay the caller's and must outlive
// the engine's use of them; one that goes first is no longer handed out.
void ProvideLook(QQmlEngine& engine, Theme& theme, UiEnvironment& environment);

// The engine's theme and environment, or null when none was given or its owner went.
Theme* EngineTheme(QQmlEngine* engine);
UiEnvironment* EngineEnvironment(QQmlEngine* engine);

}  // namespace kivovpn::app::ui
