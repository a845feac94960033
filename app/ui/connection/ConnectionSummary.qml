import QtQuick
import KivoVpn.App

// The strip under the status panel: the location with its flag, the button to choose another,
// and the protocol and connection time.
Rectangle {
    id: summary

    required property ConnectionView view

    signal locationRequested()

    readonly property real textScale: Math.max(1, Environment.textScale)
    readonly property bool buttonBeside: view.summaryButtonBeside(width, textScale)
    readonly property real padding: 20

    objectName: "connection-summary"
    color: Theme.surface
    implicitHeight: column.implicitHeight + 2 * padding

    Column {
        id: column

        x: summary.padding
        y: summary.padding
        width: summary.width - 2 * summary.padding
        spacing: 16

        Item {
            width: parent.width
            implicitHeight: summary.buttonBeside
                ? Math.max(location.height, locationButton.height)
                : location.height + 12 + locationButton.height
            height: implicitHeight

            Row {
                id: location

                anchors.left: parent.left
                width: summary.buttonBeside ? parent.width - 236 - 24 : parent.width
                spacing: 14

                Rectangle {
                    id: tile

                    objectName: "connection-location-tile"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 52
                    height: 52
                    radius: 8
                    color: Theme.container

                    CountryFlag {
                        anchors.centerIn: parent
                        visible: summary.view.locationCountryCode.length > 0
                        width: 34
                        height: 23
                        code: summary.view.locationCountryCode
                    }
                    Icon {
                        objectName: "connection-location-pin"
                        anchors.centerIn: parent
                        visible: summary.view.locationCountryCode.length === 0
                        name: "place"
                        size: 26
                        color: Theme.mutedText
                    }
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    width: location.width - tile.width - location.spacing
                    spacing: 2

                    Text {
                        width: parent.width
                        text: qsTr("Emplacement sélectionné")
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignLeft
                        font: Theme.smallText.font
                        color: Theme.mutedText
                    }
                    Text {
                        objectName: "connection-location-name"
                        width: parent.width
                        text: summary.view.locationNameIsText ? qsTr(summary.view.locationName)
                                                               : summary.view.locationName
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignLeft
                        font.family: Theme.titleLarge.font.family
                        font.pixelSize: Theme.titleLarge.font.pixelSize
                        font.weight: Font.Bold
                        color: Theme.text
                    }
                }
            }

            OutlinedButton {
                id: locationButton

                objectName: "connection-location-action"
                // At the end beside the location, else under it at its start; mirrored by hand.
                width: summary.buttonBeside ? 236 : implicitWidth
                x: summary.buttonBeside !== LayoutMirroring.enabled ? parent.width - width : 0
                y: summary.buttonBeside ? Math.max(0, (parent.height - height) / 2)
                                        : location.height + 12
                text: qsTr("Choisir un emplacement")
                enabled: summary.view.actionsEnabled
                contentItem: GlyphLabel {
                    iconName: "swap_horiz"
                    text: locationButton.text
                    font: locationButton.font
                    color: locationButton.textColor
                    spacing: locationButton.spacing
                }
                onClicked: summary.locationRequested()
            }
        }

        Rectangle {
            width: parent.width
            height: 1
            color: Theme.outlineVariant
        }

        Flow {
            width: parent.width
            spacing: 24

            ConnectionDetail {
                objectName: "connection-protocol"
                iconName: "vpn_key"
                label: "Protocole VPN"
                value: summary.view.protocolName
            }
            ConnectionDetail {
                objectName: "connection-duration"
                visible: summary.view.showsDuration
                iconName: "schedule"
                label: "Durée de connexion"
                value: summary.view.duration
            }
        }
    }
}
