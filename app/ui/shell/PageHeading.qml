import QtQuick
import QtQuick.Templates as T
import KivoVpn.App

// A page's header: the accent bar, the title and an optional subtitle, and an optional trailing
// control beside them or under them. The page frame shows it above its body; a page whose list is
// its own scroll area shows it at the list's head.
Item {
    id: header

    // French source texts, translated here.
    property string title
    property string subtitle
    // Beside the heading when there is room, else under it: an icon button needs less room.
    property Item trailing: null
    // The thresholds are measured on the whole page, not on the header.
    property real pageWidth: width

    readonly property real textScale: Math.max(1, Environment.textScale)
    readonly property bool trailingIsIconButton: trailing instanceof T.AbstractButton
                                                 && trailing.display === T.AbstractButton.IconOnly
    readonly property bool trailingBeside: trailing !== null
        && pageWidth >= (trailingIsIconButton ? 360 : 640) * textScale

    objectName: "pageHeader"
    implicitHeight: header.trailing === null ? heading.height
        : header.trailingBeside ? Math.max(heading.height, trailingSlot.height)
        : heading.height + 12 + trailingSlot.height
    height: implicitHeight

    onTrailingChanged: placeTrailing()
    Component.onCompleted: placeTrailing()

    function placeTrailing() {
        if (trailing)
            trailing.parent = trailingSlot;
    }

    Row {
        id: heading

        anchors.left: parent.left
        width: header.trailingBeside ? parent.width - trailingSlot.width - 24 : parent.width
        spacing: 16

        Rectangle {
            objectName: "pageAccentBar"
            width: 3
            height: 36
            color: Theme.accent
        }

        Column {
            width: Math.max(0, heading.width - 19)
            spacing: 4

            Text {
                objectName: "pageTitle"
                width: parent.width
                text: qsTr(header.title)
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
                font.family: Theme.headlineSmall.font.family
                font.pixelSize: Theme.headlineSmall.font.pixelSize
                font.weight: Font.Bold
                font.letterSpacing: Theme.tracked ? -0.8 * Environment.textScale : 0
                lineHeight: Theme.headlineSmall.lineHeight
                color: Theme.text
            }
            Text {
                objectName: "pageSubtitle"
                width: parent.width
                visible: header.subtitle.length > 0
                text: qsTr(header.subtitle)
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
                font: Theme.bodyMedium.font
                lineHeight: Theme.bodyMedium.lineHeight
                color: Theme.mutedText
            }
        }
    }

    Item {
        id: trailingSlot

        objectName: "pageTrailing"
        // At the header's end beside it, at its start under it: by x rather than by anchors that
        // change, so mirrored by hand.
        x: header.trailingBeside !== LayoutMirroring.enabled ? parent.width - width : 0
        y: header.trailingBeside ? Math.max(0, (heading.height - height) / 2)
                                 : heading.height + 12
        width: header.trailing ? header.trailing.width : 0
        height: header.trailing ? header.trailing.height : 0
        visible: header.trailing !== null
    }
}

