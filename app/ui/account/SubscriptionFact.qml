import QtQuick
import KivoVpn.App

// One fact of the subscription: an icon, the label in small secondary text and the value under it.
// Assistive technology hears one item, "label : value".
Item {
    id: fact

    property string iconName
    property string label
    property string value
    property string accessibleValue
    property color valueColor: Theme.text

    implicitHeight: Math.max(icon.height, texts.implicitHeight)

    Accessible.role: Accessible.StaticText
    readonly property string spoken: label + " : " + (accessibleValue.length > 0 ? accessibleValue : value)
    Accessible.name: spoken

    Icon {
        id: icon
        anchors.left: parent.left
        name: fact.iconName
        size: 20
        color: Theme.mutedText
    }
    Column {
        id: texts

        anchors.left: icon.right
        anchors.leftMargin: 10
        anchors.right: parent.right
        spacing: 3

        Text {
            width: parent.width
            text: fact.label
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.smallText.font
            color: Theme.mutedText
            Accessible.ignored: true
        }
        Text {
            objectName: fact.objectName.length > 0 ? fact.objectName + "-value" : ""
            width: parent.width
            text: fact.value
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Theme.bodyMedium.font.family
            font.pixelSize: Theme.bodyMedium.font.pixelSize
            font.weight: Font.DemiBold
            color: fact.valueColor
            Accessible.ignored: true
        }
    }
}
