import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import KivoVpn.App

// The frame of every page: a scrolling view with the page's header (the accent bar, the title and
// an optional subtitle, an optional trailing control) above its body, centred and no wider than
// the page wants. The children given are the body.
Flickable {
    id: page

    // French source texts, translated here.
    property string title
    property string subtitle
    // Beside the header when there is room, else under it: an icon button needs less room.
    property Item trailing: null
    property real maximumContentWidth: 1080
    // Centres the header and body vertically in the visible height.
    property bool centred: false
    default property alias body: bodySlot.data

    readonly property real textScale: Math.max(1, Environment.textScale)
    readonly property real padding: width >= 760 ? 24 : 16
    readonly property real availableWidth: Math.max(0, Math.min(width - 2 * padding,
                                                                maximumContentWidth))
    readonly property bool trailingIsIconButton: trailing instanceof T.AbstractButton
                                                 && trailing.display === T.AbstractButton.IconOnly
    // Measured on the whole page, as the thresholds are.
    readonly property bool trailingBeside: trailing !== null
        && width >= (trailingIsIconButton ? 360 : 640) * textScale

    contentWidth: width
    contentHeight: frame.height + 2 * padding
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    flickableDirection: Flickable.VerticalFlick
    ScrollBar.vertical: ScrollBar { }

    onTrailingChanged: placeTrailing()
    Component.onCompleted: placeTrailing()

    function placeTrailing() {
        if (trailing)
            trailing.parent = trailingSlot;
    }

    Item {
        id: frame

        x: (page.width - width) / 2
        y: page.padding
        width: page.availableWidth
        height: Math.max(column.implicitHeight, page.height - 2 * page.padding, 0)

        Column {
            id: column

            width: parent.width
            y: page.centred ? Math.max(0, (parent.height - implicitHeight) / 2) : 0
            spacing: 20

            Item {
                id: header

                objectName: "pageHeader"
                width: parent.width
                implicitHeight: page.trailing === null ? heading.height
                    : page.trailingBeside ? Math.max(heading.height, trailingSlot.height)
                    : heading.height + 12 + trailingSlot.height
                height: implicitHeight

                Row {
                    id: heading

                    anchors.left: parent.left
                    width: page.trailingBeside ? parent.width - trailingSlot.width - 24
                                               : parent.width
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
                            text: qsTr(page.title)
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
                            visible: page.subtitle.length > 0
                            text: qsTr(page.subtitle)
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
                    // At the header's end beside it, at its start under it: by x rather than by
                    // anchors that change, so mirrored by hand.
                    x: page.trailingBeside !== LayoutMirroring.enabled ? parent.width - width : 0
                    y: page.trailingBeside ? Math.max(0, (heading.height - height) / 2)
                                           : heading.height + 12
                    width: page.trailing ? page.trailing.width : 0
                    height: page.trailing ? page.trailing.height : 0
                    visible: page.trailing !== null
                }
            }

            Item {
                id: bodySlot

                objectName: "pageBody"
                width: parent.width
                height: childrenRect.height
            }
        }
    }
}
