import QtQuick
import QtQuick.Controls.impl
import KivoVpn.App

// A button's icon and label, the label always plain text: a label may show what the account
// service sent, and the toolkit's own icon label would read markup in it.
Item {
    id: label

    property alias text: caption.text
    property alias font: caption.font
    property alias color: caption.color
    property url iconSource
    // A glyph of the embedded icon font by its name, drawn instead of an image when set.
    property string iconName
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
        spacing: (image.visible || glyph.visible) && caption.text.length > 0 ? label.spacing : 0
        layoutDirection: label.mirrored ? Qt.RightToLeft : Qt.LeftToRight

        IconImage {
            id: image
            anchors.verticalCenter: parent.verticalCenter
            visible: label.iconSource != "" && label.iconName.length === 0
            source: label.iconSource
            sourceSize.width: label.iconWidth
            sourceSize.height: label.iconHeight
            color: label.iconColor
        }

        Icon {
            id: glyph
            objectName: "plainLabelIcon"
            anchors.verticalCenter: parent.verticalCenter
            visible: label.iconName.length > 0
            name: label.iconName
            size: label.iconWidth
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
