import QtQuick
import QtQuick.Controls
import KivoVpn.App

// A switch row: an icon, a title over a muted subtitle, and a switch that shows `value` and never
// flips itself: a click or Space asks for the other value, and the row shows whatever the
// controller then holds.
Item {
    id: row

    property string iconName
    // French source texts, translated here.
    property string title
    property string subtitle
    property bool value
    property bool divided: false
    // The switch's key.
    property string key

    signal changeRequested(bool value)

    implicitHeight: Math.max(texts.implicitHeight, toggle.implicitHeight) + 28
    width: parent ? parent.width : implicitWidth

    Rectangle {
        width: parent.width - 44
        x: 22
        height: 1
        visible: row.divided
        color: Theme.outlineVariant
    }

    Icon {
        id: icon
        anchors.left: parent.left
        anchors.leftMargin: 22
        anchors.verticalCenter: parent.verticalCenter
        name: row.iconName
        size: 22
        color: row.enabled ? Theme.primary : Theme.disabledText
    }

    Column {
        id: texts

        anchors.left: icon.right
        anchors.leftMargin: 14
        anchors.right: toggle.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2

        Text {
            width: parent.width
            text: qsTr(row.title)
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodyLarge.font
            color: row.enabled ? Theme.text : Theme.disabledText
        }
        Text {
            width: parent.width
            text: qsTr(row.subtitle)
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodyMedium.font
            color: Theme.mutedText
        }
    }

    Switch {
        id: toggle

        objectName: row.key
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        checkable: false
        checked: row.value
        // The row's texts say what it is; the switch draws no label of its own.
        contentItem: Item { }
        Accessible.name: qsTr(row.title)
        Accessible.description: qsTr(row.subtitle)
        onClicked: row.changeRequested(!row.value)
    }
}
