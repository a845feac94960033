import QtQuick
import KivoVpn.App

// A button's content: an icon of the icon font before the label, centred together.
Item {
    id: content

    property string iconName
    property string text
    property font font
    property color color
    property real spacing: 8

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight

    Row {
        id: row

        anchors.centerIn: parent
        spacing: content.spacing

        Icon {
            anchors.verticalCenter: parent.verticalCenter
            name: content.iconName
            size: 18
            color: content.color
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: content.text
            textFormat: Text.PlainText
            font: content.font
            color: content.color
            Accessible.ignored: true
        }
    }
}
