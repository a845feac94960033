// Makes the painted items known to QML under the look's import, "KivoVpn.Ui": KivoEmblem,
// CountryFlagPainter and TunnelNetworkPainter, registered from the module itself.
#pragma once

namespace kivovpn::app::ui {

inline constexpr char kPaintedItemsUri[] = "KivoVpn.Ui";

// Call before the first component that imports the URI loads; further calls do nothing.
void RegisterPaintedItems();

}  // namespace kivovpn::app::ui
