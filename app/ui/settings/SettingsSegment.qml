import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import KivoVpn.App

// One segment of a segmented selector: an outlined cell, filled while selected, that reports a
// click and never checks itself.
T.Button {
    id: segment

    property bool first: true
    property bool last: true
    property bool sideBySide: true
    // Its label on one line in the label style, with the room of its icon.
    readonly property real naturalWidth: SettingsLayout.segmentWidth(metrics.advanceWidth,
                                                                      iconName.length > 0)
    property string iconName

    checkable: false
    implicitWidth: naturalWidth
    implicitHeight: 44
    font: Theme.labelLarge.font
    Accessible.role: Accessible.RadioButton
    Accessible.checkable: true
    Accessible.checked: checked
    Accessible.name: text

    TextMetrics {
        id: metrics
        font: segment.font
        text: segment.text
    }

    contentItem: PlainIconLabel {
        iconName: segment.iconName
        iconWidth: 18
        iconHeight: 18
        iconColor: segment.enabled ? Theme.text : Theme.disabledText
        spacing: 8
        mirrored: segment.mirrored
        text: segment.text
        font: segment.font
        color: segment.enabled ? Theme.text : Theme.disabledText
    }

    background: Rectangle {
        radius: segment.sideBySide ? 0 : 6
        color: segment.checked ? Theme.primaryContainer : Theme.surface
        border.width: 1
        border.color: Theme.outline

        Ripple {
            width: parent.width
            height: parent.height
            pressed: segment.pressed
            anchor: segment
            active: segment.enabled && (segment.down || segment.visualFocus || segment.hovered)
            color: segment.visualFocus && !segment.down ? Theme.focus : segment.Material.rippleColor
        }
    }
}
