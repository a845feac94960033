import QtQuick
import QtQuick.Controls.Material
import KivoVpn.App

// The root under which everything takes the look: Material's brightness, accent, background and
// foreground come from the theme, and the page background fills it.
Rectangle {
    color: Theme.background

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.accent
    Material.primary: Theme.primary
    Material.background: Theme.background
    Material.foreground: Theme.text
}
