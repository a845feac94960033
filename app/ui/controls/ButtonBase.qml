import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import KivoVpn.App

// What the three buttons share: Material's behaviour and ripple with a 6-wide corner, the bold
// label style, and a fill, border and text colour each button sets.
T.Button {
    id: control

    property color fillColor: "transparent"
    property color borderColor: "transparent"
    property color textColor: Theme.primary
    property real minimumHeight: 46
    // A glyph of the embedded icon font before the label ("logout", "refresh"), by its name.
    property string iconName

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    spacing: 8
    font: Theme.labelLarge.font
    icon.width: 18
    icon.height: 18
    icon.color: textColor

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
        color: control.textColor
    }

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: control.minimumHeight
        radius: 6
        color: control.fillColor
        border.width: control.borderColor.a > 0 ? 1 : 0
        border.color: control.borderColor

        Ripple {
            clipRadius: 6
            width: parent.width
            height: parent.height
            pressed: control.pressed
            anchor: control
            active: control.enabled && (control.down || control.visualFocus || control.hovered)
            color: control.visualFocus && !control.down ? Theme.focus : control.Material.rippleColor
        }
    }
}
