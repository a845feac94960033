import QtQuick
import KivoVpn.App

// One row's part of the framed list: its fill, the frame's two sides and the 1-wide divider under
// it. The list's head draws the frame's top, and the last row's divider is its bottom.
Rectangle {
    id: slice

    property color fill: Theme.surface
    readonly property real line: Environment.highContrast ? 1.5 : 1
    readonly property color lineColor: Environment.highContrast ? Theme.text : Theme.outlineVariant

    color: fill

    Rectangle {
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: slice.line
        color: slice.lineColor
    }
    Rectangle {
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: slice.line
        color: slice.lineColor
    }
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: slice.line
        color: slice.lineColor
    }
}
