import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import KivoVpn.App

// A round button that shows one icon; its tooltip (a French source text) says what it does and
// is also what assistive technology reads.
T.Button {
    id: control

    property string iconName
    property string toolTip
    property color iconColor: enabled ? Theme.primary : Theme.disabledText

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    display: T.AbstractButton.IconOnly
    padding: 8
    focusPolicy: Qt.StrongFocus
    // Never drawn: the name assistive technology reads.
    text: qsTr(toolTip)

    contentItem: Icon {
        name: control.iconName
        size: 24
        color: control.iconColor
    }

    background: Rectangle {
        implicitWidth: 40
        implicitHeight: 40
        radius: width / 2
        color: "transparent"

        Ripple {
            clipRadius: width / 2
            width: parent.width
            height: parent.height
            pressed: control.pressed
            anchor: control
            active: control.enabled && (control.down || control.visualFocus || control.hovered)
            color: control.visualFocus && !control.down ? Theme.focus : control.Material.rippleColor
        }
    }

    AppToolTip {
        text: control.text
        visible: control.text.length > 0 && (control.hovered || control.visualFocus)
        delay: 500
    }
}
