import QtQuick
import QtQuick.Controls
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
    readonly property bool trailingBeside: header.trailingBeside

    contentWidth: width
    contentHeight: frame.height + 2 * padding
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    flickableDirection: Flickable.VerticalFlick
    ScrollBar.vertical: ScrollBar { }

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

            PageHeading {
                id: header

                width: parent.width
                title: page.title
                subtitle: page.subtitle
                trailing: page.trailing
                pageWidth: page.width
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
