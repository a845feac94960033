import QtQuick
import KivoVpn.App

// A thin line between groups of the sidebar, faint on its dark ground.
Rectangle {
    implicitWidth: 100
    implicitHeight: 1
    color: SidebarPalette.divider
}
