import QtQuick
import KivoVpn.App

// The emblem and the product's name. The name keeps its size whatever the text scale and shrinks
// only when its space is too narrow; assistive technology sees one picture named "KivoVPN".
Item {
    id: brand

    // Drawn on the dark sidebar: light text.
    property bool darkBackground: false

    implicitWidth: emblem.width + 8 + name.implicitWidth
    implicitHeight: 36

    Accessible.role: Accessible.Graphic
    Accessible.name: "KivoVPN"

    KivoEmblem {
        id: emblem
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        width: 32
        height: 36
        color: brand.darkBackground ? SidebarPalette.accent : Theme.primary
        Accessible.ignored: true
    }

    Text {
        id: name

        objectName: "brandName"
        anchors.left: emblem.right
        anchors.leftMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(0, brand.width - emblem.width - 8)
        height: brand.height
        text: "KivoVPN"
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignLeft
        verticalAlignment: Text.AlignVCenter
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 8
        font.family: Theme.fontFamily
        font.pixelSize: 25
        font.weight: 800
        font.letterSpacing: -0.9
        color: brand.darkBackground ? SidebarPalette.text : Theme.text
        Accessible.ignored: true
    }
}
