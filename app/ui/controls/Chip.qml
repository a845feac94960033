import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import KivoVpn.App

// A choice chip: surface colour, primary container while chosen, a semibold label in the text
// colour.
T.Button {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    // A glyph of the embedded icon font before the label, by its name.
    property string iconName

    checkable: true
    padding: 8
    spacing: 6
    font: Theme.chipLabel.font
    icon.width: 18
    icon.height: 18
    icon.color: enabled ? Theme.text : Theme.disabledText

    contentItem: PlainIconLabel {
        spacing: control.spacing
        mirrored: control.mirrored
        iconSource: control.icon.source
        iconName: control.iconName
        iconWidth: control.icon.width
        iconHeight: control.icon.height
        iconColor: control.icon.color
        text: control.text
        font: control.font
        color: control.icon.color
    }

    background: Rectangle {
        implicitWidth: 32
        implicitHeight: 32
        radius: 6
        color: control.checked ? Theme.primaryContainer : Theme.surface
        border.width: 1
        border.color: Theme.outlineVariant

        Ripple {
            clipRadius: 6
            width: parent.width
            height: parent.height
            pressed: control.pressed
            anchor: control
            active: control.enabled && (control.down || control.visualFocus || control.hovered)
            color: control.Material.rippleColor
        }
    }
}
