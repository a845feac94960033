import QtQuick
import KivoVpn.App

// One detail of the summary: an icon, then the translated label, " : " and the value.
Row {
    id: detail

    property string iconName
    // A French source text, translated here.
    property string label
    property string value

    spacing: 8

    Icon {
        anchors.verticalCenter: parent.verticalCenter
        name: detail.iconName
        size: 18
        color: Theme.mutedText
    }
    Text {
        objectName: detail.objectName + "-text"
        anchors.verticalCenter: parent.verticalCenter
        text: qsTr(detail.label) + " : " + detail.value
        textFormat: Text.PlainText
        font: Theme.bodyMedium.font
        color: Theme.text
    }
}
