import QtQuick
import KivoVpn.App

// The line under the brand: a short accent rule and the platform's name, never translated.
Row {
    spacing: 9

    Rectangle {
        objectName: "sidebarCaptionRule"
        anchors.verticalCenter: parent.verticalCenter
        width: 20
        height: 2
        color: SidebarPalette.accent
    }
    Text {
        objectName: "sidebarCaption"
        anchors.verticalCenter: parent.verticalCenter
        text: "WINDOWS"
        textFormat: Text.PlainText
        font.family: Theme.fontFamily
        font.pixelSize: 10 * Environment.textScale
        font.weight: Font.DemiBold
        font.letterSpacing: 1.5 * Environment.textScale
        color: SidebarPalette.captionText
    }
}
