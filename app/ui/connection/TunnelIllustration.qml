import QtQuick
import KivoVpn.App

// The picture beside a wide status panel: the tunnel drawing, and the state icon on a dark tile.
// Decorative: assistive technology skips it.
Item {
    id: illustration

    property string iconName
    property color color

    implicitWidth: 240
    implicitHeight: 220
    Accessible.ignored: true

    TunnelNetworkPainter {
        anchors.fill: parent
        accent: illustration.color
        Accessible.ignored: true
    }
    Rectangle {
        anchors.centerIn: parent
        width: 96
        height: 112
        radius: 18
        color: "#0B1217"
        border.width: 1
        border.color: Qt.rgba(illustration.color.r, illustration.color.g, illustration.color.b, 0.35)

        Icon {
            objectName: "connection-illustration-icon"
            anchors.centerIn: parent
            name: illustration.iconName
            size: 48
            color: illustration.color
        }
    }
}
