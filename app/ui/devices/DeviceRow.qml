import QtQuick
import QtQuick.Controls
import KivoVpn.App

// One device of the account: a tile, the name and when it was added; this computer's row also has
// a faint background, an accent bar at its start and the badge "Cet appareil". The remove button
// reads "Retrait…" on the row being removed and is disabled on every row while any removal runs.
// On a wide row the badge and the button end the line; otherwise they wrap under the name.
Item {
    id: row

    required property string deviceId
    required property string name
    // A date, or undefined.
    required property var createdDate
    required property bool isCurrent
    // The id of the device being removed, or empty.
    required property string revokingDeviceId

    signal removeRequested()

    readonly property bool removing: revokingDeviceId.length > 0 && revokingDeviceId === deviceId
    readonly property bool wide: width >= 640 * Math.max(1, Environment.textScale)
                                 && Environment.textScale * 14 <= 18
    readonly property string shownName: name === "Appareil sans nom" ? qsTr("Appareil sans nom")
                                                                     : name
    readonly property bool hasDate: createdDate !== undefined && createdDate !== null
                                    && !isNaN(createdDate.getTime())
    readonly property real padding: 16
    readonly property real endWidth: (isCurrent ? badge.width + 12 : 0) + removeButton.width

    objectName: "device-row-" + deviceId
    implicitHeight: Math.max(tile.height, wide ? Math.max(texts.implicitHeight, removeButton.height)
                                                : texts.implicitHeight + 8 + removeButton.height)
                    + 2 * padding

    Rectangle {
        anchors.fill: parent
        visible: row.isCurrent
        color: Qt.rgba(Theme.primaryContainer.r, Theme.primaryContainer.g,
                       Theme.primaryContainer.b, 0.45)
    }

    Rectangle {
        objectName: "device-bar-" + row.deviceId
        visible: row.isCurrent
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: 3
        color: Theme.accent
    }

    Rectangle {
        id: tile

        anchors.left: parent.left
        anchors.leftMargin: row.padding
        anchors.top: parent.top
        anchors.topMargin: row.padding
        width: 36
        height: 36
        radius: 8
        color: Theme.container

        Icon {
            anchors.centerIn: parent
            name: row.isCurrent ? "computer" : "devices_other"
            size: 22
            color: Theme.primary
        }
    }

    Column {
        id: texts

        anchors.left: tile.right
        anchors.leftMargin: 12
        anchors.top: parent.top
        anchors.topMargin: row.padding
        width: row.width - tile.width - 12 - 2 * row.padding - (row.wide ? row.endWidth + 16 : 0)
        spacing: 2

        Text {
            objectName: "device-name-" + row.deviceId
            width: parent.width
            text: row.shownName
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
            font.family: Theme.bodyLarge.font.family
            font.pixelSize: Theme.bodyLarge.font.pixelSize
            font.weight: Font.Bold
            color: Theme.text
        }
        Text {
            objectName: "device-added-" + row.deviceId
            width: parent.width
            visible: row.hasDate
            text: row.hasDate ? Texts.fill(qsTr("Ajouté le {date}"),
                                           { date: Texts.mediumDate(row.createdDate) }) : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
            font: Theme.bodyMedium.font
            color: Theme.mutedText
        }
    }

    // The badge and the button, end-aligned: on the name's line when wide, else under it.
    Row {
        id: ending

        anchors.right: parent.right
        anchors.rightMargin: row.padding
        y: row.wide ? row.padding + Math.max(0, (texts.implicitHeight - height) / 2)
                    : row.padding + Math.max(tile.height, texts.implicitHeight) + 8
        spacing: 12

        Rectangle {
            id: badge

            objectName: "device-badge-" + row.deviceId
            visible: row.isCurrent
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(badgeText.implicitWidth + 20, row.width * 0.22)
            height: badgeText.implicitHeight + 8
            radius: height / 2
            color: Theme.primaryContainer

            Text {
                id: badgeText

                anchors.centerIn: parent
                width: Math.min(implicitWidth, parent.width - 20)
                text: qsTr("Cet appareil")
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font: Theme.smallText.font
                color: Theme.text
                property bool auditOverflowAllowed: true
            }
        }

        ButtonBase {
            id: removeButton

            objectName: "device-remove-" + row.deviceId
            anchors.verticalCenter: parent.verticalCenter
            // The label's own width decides, not the content's, so nothing loops.
            width: Math.min(leftPadding + 18 + 8 + labelMetrics.advanceWidth + 2 + rightPadding,
                            row.width * 0.30)
            leftPadding: 12
            rightPadding: 12
            topPadding: 10
            bottomPadding: 10
            minimumHeight: 44
            enabled: row.revokingDeviceId.length === 0
            textColor: enabled || row.removing ? Theme.error : Theme.disabledText
            text: row.removing ? qsTr("Retrait…") : qsTr("Retirer l’appareil")
            onClicked: row.removeRequested()

            TextMetrics {
                id: labelMetrics
                font: removeButton.font
                text: removeButton.text
            }

            contentItem: Row {
                spacing: 8

                BusyIndicator {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: row.removing
                    running: row.removing
                    implicitWidth: 18
                    implicitHeight: 18
                    padding: 0
                    Accessible.ignored: true
                }
                Icon {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !row.removing
                    name: "delete"
                    size: 18
                    color: removeButton.textColor
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.max(0, removeButton.width - removeButton.leftPadding
                                    - removeButton.rightPadding - 18 - 8)
                    text: removeButton.text
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font: removeButton.font
                    color: removeButton.textColor
                    property bool auditOverflowAllowed: true
                }
            }
        }
    }
}
