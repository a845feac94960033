import QtQuick
import QtQuick.Templates as T
import KivoVpn.App

// One section of the sidebar: its icon and translated label in the sidebar's own colours, the
// selected one in the accent on a faint accent ground, the keyboard focus as a solid accent frame.
T.ItemDelegate {
    id: item

    // A French source text, translated here; also the tooltip.
    property string label
    property string iconName
    property bool selected: false

    readonly property string shownLabel: qsTr(label)

    implicitWidth: Math.max(implicitBackgroundWidth,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(46, implicitContentHeight + topPadding + bottomPadding)

    leftPadding: 14
    rightPadding: 14
    topPadding: 10
    bottomPadding: 10
    focusPolicy: Qt.StrongFocus
    text: shownLabel

    // A list item, as the control itself reports it; the chosen section is its selected one.
    Accessible.name: shownLabel
    Accessible.selectable: true
    Accessible.selected: selected

    // The icon and the label in a line; its own component, so the control can make it when it
    // needs it (a content item naming its parts cannot be deferred).
    component Content: Item {
        id: content

        property string iconName
        property string label
        property bool selected

        implicitWidth: glyph.width + 12 + caption.implicitWidth
        implicitHeight: Math.max(glyph.height, caption.implicitHeight)

        Icon {
            id: glyph
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            name: content.iconName
            size: 22
            color: content.selected ? SidebarPalette.accent : SidebarPalette.mutedText
        }
        Text {
            id: caption

            objectName: "navLabel"
            anchors.left: glyph.right
            anchors.leftMargin: 12
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: content.label
            textFormat: Text.PlainText
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignLeft
            font.family: Theme.bodyMedium.font.family
            font.pixelSize: Theme.bodyMedium.font.pixelSize
            font.weight: content.selected ? Font.Bold : Font.Medium
            color: content.selected ? SidebarPalette.accent : SidebarPalette.mutedText
            Accessible.ignored: true
        }
    }

    contentItem: Content {
        iconName: item.iconName
        label: item.shownLabel
        selected: item.selected
    }

    background: Rectangle {
        implicitHeight: 46
        radius: 8
        color: item.selected ? SidebarPalette.selectedFill
             : item.hovered ? SidebarPalette.hover : "transparent"
        border.width: item.visualFocus || item.selected ? 2 : 0
        border.color: item.visualFocus ? SidebarPalette.accent : SidebarPalette.selectedFrame
    }

    AppToolTip {
        text: item.shownLabel
        visible: item.hovered && item.shownLabel.length > 0
        delay: 500
    }
}
