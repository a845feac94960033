import QtQuick
import QtQuick.Controls.impl

// A button's icon and label, the label always plain text: a label may show what the account
// service sent, and the toolkit's own icon label would read markup in it.
Item {
    id: label

    property alias text: caption.text
    property alias font: caption.font
    property alias color: caption.color
    property url iconSource
    property real iconWidth: 0
    property real iconHeight: 0
    property color iconColor: "transparent"
    property real spacing: 0
    property bool mirrored: false

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight

    Row {
        id: row
        anchors.centerIn: parent
        spacing: image.visible && caption.text.length > 0 ? label.spacing : 0
        layoutDirection: label.mirrored ? Qt.RightToLeft : Qt.LeftToRight

        IconImage {
            id: image
            anchors.verticalCenter: parent.verticalCenter
            visible: label.iconSource != ""
            source: label.iconSource
            sourceSize.width: label.iconWidth
            sourceSize.height: label.iconHeight
            color: label.iconColor
        }

        Text {
            id: caption
            objectName: "plainLabel"
            anchors.verticalCenter: parent.verticalCenter
            textFormat: Text.PlainText
        }
    }
}
