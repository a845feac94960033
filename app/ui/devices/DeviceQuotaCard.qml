import QtQuick
import KivoVpn.App

// The account's devices against its limit: the count line, the places left (or the limit
// reached), and a 6-high bar at the end in a 128-wide column when the card is wide enough, else
// under the text.
Card {
    id: card

    required property int count
    required property int limit

    readonly property var quota: DevicesPresentation.quota(count, limit)
    readonly property string countLine: Texts.fill(qsTr("Appareils : {count} / {limit}"),
                                                   { count: quota.count, limit: quota.limit })
    readonly property bool barBeside: width >= 600 * Math.max(1, Environment.textScale)
                                      && Environment.textScale * 14 <= 18

    // The card's content, its own component so the card can make it when it needs it (a content
    // item naming its parts cannot be deferred).
    component Body: Item {
        id: body

        property string countLine
        property string placesLine
        property bool barBeside
        property real value
        property bool limitReached

        implicitHeight: barBeside ? Math.max(texts.implicitHeight, bar.height)
                                  : texts.implicitHeight + 12 + bar.height

        Icon {
            id: icon

            anchors.left: parent.left
            anchors.top: parent.top
            name: "devices"
            size: 24
            color: Theme.primary
        }

        Column {
            id: texts

            anchors.left: icon.right
            anchors.leftMargin: 12
            width: body.width - icon.width - 12 - (body.barBeside ? 128 + 24 : 0)
            spacing: 4

            Text {
                objectName: "device-quota-count"
                width: parent.width
                text: body.countLine
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
                font.family: Theme.bodyLarge.font.family
                font.pixelSize: Theme.bodyLarge.font.pixelSize
                font.weight: Font.Bold
                color: Theme.text
            }
            Text {
                objectName: "device-quota-places"
                width: parent.width
                text: body.placesLine
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
                font: Theme.bodyMedium.font
                lineHeight: Theme.bodyMedium.lineHeight
                color: Theme.mutedText
            }
        }

        Rectangle {
            id: bar

            objectName: "device-quota-bar"
            // At the end beside the text, or under it from the text's start; anchors mirror.
            anchors.right: body.barBeside ? body.right : undefined
            anchors.left: body.barBeside ? undefined : texts.left
            y: body.barBeside ? Math.max(0, (texts.implicitHeight - height) / 2)
                              : texts.implicitHeight + 12
            width: body.barBeside ? 128 : texts.width
            height: 6
            radius: 3
            color: Theme.outlineVariant

            Accessible.role: Accessible.ProgressBar
            Accessible.name: body.countLine

            Rectangle {
                objectName: "device-quota-fill"
                anchors.left: parent.left
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                width: parent.width * body.value
                radius: 3
                color: body.limitReached ? Theme.accent : Theme.primary
            }
        }
    }

    objectName: "device-quota"

    contentItem: Body {
        countLine: card.countLine
        placesLine: card.quota.freePlaces > 0
                    ? Texts.fill(qsTr("Places disponibles : {count}"), { count: card.quota.freePlaces })
                    : qsTr("Limite atteinte. Retirez un appareil avant d’en ajouter un autre.")
        barBeside: card.barBeside
        value: card.quota.barValue
        limitReached: card.quota.limitReached
    }
}
