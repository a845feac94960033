import QtQuick
import KivoVpn.App

// The sidebar's frame on its own dark ground: the brand and the caption at the top, then the
// entries given as children, and an optional item at the bottom under a divider.
Rectangle {
    id: panel

    default property alias entries: entryColumn.data
    property Item footer: null

    color: SidebarPalette.background

    onFooterChanged: placeFooter()
    Component.onCompleted: placeFooter()

    function placeFooter() {
        if (footer)
            footer.parent = footerSlot;
    }

    Column {
        id: top

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        anchors.topMargin: 24
        spacing: 12

        KivoBrand {
            objectName: "sidebarBrand"
            width: parent.width
            darkBackground: true
        }
        // As wide as the column, so that mirrored it starts at the sidebar's other side.
        SidebarCaption { width: parent.width }
        Item {
            width: 1
            height: 4
        }
        Column {
            id: entryColumn

            width: parent.width
            spacing: 4
        }
    }

    SidebarDivider {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: footerSlot.top
        anchors.margins: 16
        anchors.bottomMargin: 8
        visible: panel.footer !== null
    }

    Item {
        id: footerSlot

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        height: panel.footer ? panel.footer.height : 0
    }
}
