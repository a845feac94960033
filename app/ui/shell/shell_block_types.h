// Makes the shell's building blocks known to QML under the look's import, "KivoVpn.Ui": the page
// frame, the notice card, the sidebar's pieces, the icons and the snack-bar host.
#pragma once

namespace kivovpn::app::ui {

// Called once, with the control set's registration; the blocks use the controls.
void RegisterShellBlocks();

}  // namespace kivovpn::app::ui
