import QtQuick
import QtQuick.Templates as T
import KivoVpn.App

// A flat card on the surface colour with an outline-variant border and an 8-wide corner; under high
// contrast a 1.5 border in the text colour and a 6-wide corner.
T.Frame {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)

    padding: 16

    background: Rectangle {
        radius: Environment.highContrast ? 6 : 8
        color: Theme.surface
        border.width: Environment.highContrast ? 1.5 : 1
        border.color: Theme.outlineVariant
    }
}
