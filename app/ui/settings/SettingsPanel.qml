import QtQuick
import KivoVpn.App

// A settings card: an icon on an accent tile, a title and a description, a divider, then its rows
// at full width; flush rows (switch rows) run edge to edge, others sit inside a 22 margin.
Card {
    id: panel

    property string iconName
    // French source texts, translated here.
    property string title
    property string description
    property bool flush: false
    default property alias rows: rowSlot.data

    padding: 0

    Column {
        width: panel.availableWidth

        Row {
            id: header

            x: 22
            width: parent.width - 44
            topPadding: 20
            bottomPadding: 16
            spacing: 14

            Rectangle {
                width: 40
                height: 40
                radius: 8
                color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.14)

                Icon {
                    anchors.centerIn: parent
                    name: panel.iconName
                    color: Theme.accent
                }
            }

            Column {
                width: header.width - 54
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2

                Text {
                    width: parent.width
                    text: qsTr(panel.title)
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Theme.titleLarge.font
                    color: Theme.text
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Text {
                    width: parent.width
                    text: qsTr(panel.description)
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Theme.bodyMedium.font
                    color: Theme.mutedText
                }
            }
        }

        Rectangle {
            width: parent.width
            height: 1
            color: Theme.outlineVariant
        }

        Column {
            id: rowSlot

            x: panel.flush ? 0 : 22
            width: parent.width - 2 * x
            topPadding: panel.flush ? 0 : 22
            bottomPadding: panel.flush ? 8 : 22
        }
    }
}
