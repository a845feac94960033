import QtQuick
import KivoVpn.App

// A text button with an icon of the icon font before or after its label, and an optional tooltip
// that, when given, is also what assistive technology reads.
TextButton {
    id: control

    // Translated already.
    property string label
    property string toolTip
    property string iconName
    property bool iconFirst: false
    // The widest the label may be before it wraps.
    property real labelLimit: 100000

    text: label
    Accessible.name: toolTip.length > 0 ? toolTip : label

    contentItem: Row {
        spacing: 4
        layoutDirection: control.mirrored ? Qt.RightToLeft : Qt.LeftToRight

        Icon {
            anchors.verticalCenter: parent.verticalCenter
            visible: control.iconFirst
            name: control.iconName
            size: 18
            color: control.textColor
        }
        FittedText {
            anchors.verticalCenter: parent.verticalCenter
            available: Math.max(0, control.labelLimit)
            text: control.label
            font: control.font
            color: control.textColor
        }
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            visible: !control.iconFirst
            name: control.iconName
            size: 18
            color: control.textColor
        }
    }

    AppToolTip {
        text: control.toolTip
        visible: control.toolTip.length > 0 && (control.hovered || control.visualFocus)
        delay: 500
    }
}
