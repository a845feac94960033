import QtQuick
import KivoVpn.App

// A small mark on a server row: an icon and a word in the primary colour, in small semibold type.
Row {
    id: tag

    property string iconName
    // Translated already.
    property string text

    spacing: 4

    Icon {
        anchors.verticalCenter: parent.verticalCenter
        name: tag.iconName
        size: 16
        color: Theme.primary
    }
    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: tag.text
        textFormat: Text.PlainText
        font.family: Theme.smallText.font.family
        font.pixelSize: Theme.smallText.font.pixelSize
        font.weight: Font.DemiBold
        color: Theme.primary
        Accessible.ignored: true
    }
}
