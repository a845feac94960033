import QtQuick
import KivoVpn.App

// A notice above or inside a page: an icon, a bold title, a muted message and, when an action
// label is given, an outlined button beside the text on a wide card or under it on a narrow one.
// It is a live region, so assistive technology reads a changed message as it comes.
Item {
    id: card

    property string iconName: "info"
    // French source texts, translated here; the message may also be a text made ready elsewhere.
    property string title
    property string message
    property string actionLabel
    property bool actionEnabled: true

    signal actionTriggered()

    readonly property real textScale: Math.max(1, Environment.textScale)
    readonly property bool hasAction: actionLabel.length > 0
    readonly property bool actionBeside: hasAction && width >= 660 * textScale
    readonly property string shownTitle: qsTr(title)
    readonly property string shownMessage: qsTr(message)

    implicitWidth: frame.implicitWidth
    implicitHeight: frame.implicitHeight

    // On a plain item: a control puts back its own role when assistive technology starts.
    Accessible.role: Accessible.AlertMessage
    Accessible.name: shownMessage.length > 0 ? shownTitle + "\n" + shownMessage : shownTitle

    // The icon, the texts and the action; its own component, so the card can make it when it needs
    // it (a content item naming its parts cannot be deferred).
    component Body: Item {
        id: content

        property string iconName
        property string title
        property string message
        property string actionLabel
        property bool actionEnabled
        property bool hasAction
        property bool actionBeside

        signal actionTriggered()

        implicitWidth: 320
        implicitHeight: content.actionBeside
            ? Math.max(texts.implicitHeight, action.height)
            : texts.implicitHeight + (content.hasAction ? 8 + action.height : 0)

        Icon {
            id: icon
            anchors.left: parent.left
            anchors.top: parent.top
            name: content.iconName
            size: 22
            color: Theme.primary
        }

        Column {
            id: texts

            anchors.left: icon.right
            anchors.leftMargin: 12
            width: parent.width - icon.width - 12 - (content.actionBeside ? action.width + 16 : 0)
            spacing: 4

            Text {
                objectName: "noticeTitle"
                width: parent.width
                text: content.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
                font.family: Theme.bodyMedium.font.family
                font.pixelSize: Theme.bodyMedium.font.pixelSize
                font.weight: Font.Bold
                color: Theme.text
                Accessible.ignored: true
            }
            Text {
                objectName: "noticeMessage"
                width: parent.width
                visible: text.length > 0
                text: content.message
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
                font: Theme.bodyMedium.font
                lineHeight: Theme.bodyMedium.lineHeight
                color: Theme.mutedText
                Accessible.ignored: true
            }
        }

        OutlinedButton {
            id: action

            objectName: "noticeAction"
            visible: content.hasAction
            enabled: content.actionEnabled
            text: qsTr(content.actionLabel)
            // Beside the text at the card's end, or under it at the text's start; by x rather
            // than by anchors that change, so mirrored by hand.
            x: LayoutMirroring.enabled
               ? (content.actionBeside ? 0 : texts.x + texts.width - action.width)
               : (content.actionBeside ? parent.width - action.width : texts.x)
            y: content.actionBeside ? Math.max(0, (texts.implicitHeight - action.height) / 2)
                                    : texts.implicitHeight + 8
            onClicked: content.actionTriggered()
        }
    }

    Card {
        id: frame

        width: card.width
        height: card.height

        contentItem: Body {
            iconName: card.iconName
            title: card.shownTitle
            message: card.shownMessage
            actionLabel: card.actionLabel
            actionEnabled: card.actionEnabled
            hasAction: card.hasAction
            actionBeside: card.actionBeside
            onActionTriggered: card.actionTriggered()
        }
    }
}
