import QtQuick
import QtQuick.Templates as T
import KivoVpn.App

// A floating message at the bottom of its parent, in the snack bar's own colours in both looks.
// Whoever opens it closes it: it keeps no time of its own.
T.Popup {
    id: control

    property string text

    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height - 16 : 0
    width: parent ? Math.min(implicitWidth, parent.width - 32) : implicitWidth

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)

    leftPadding: 16
    rightPadding: 16
    topPadding: 14
    bottomPadding: 14
    closePolicy: T.Popup.NoAutoClose

    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: Theme.bodyMedium.font
        color: Theme.snackBarText
    }

    background: Rectangle {
        implicitHeight: 48
        radius: 8
        color: Theme.snackBarBackground
    }
}
