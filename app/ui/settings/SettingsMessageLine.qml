import QtQuick
import KivoVpn.App

// A controller's message at the end of a panel, in the error colour; nothing when it is empty.
Text {
    // A French source text, translated here.
    property string message

    width: parent ? parent.width : implicitWidth
    visible: message.length > 0
    topPadding: 12
    text: qsTr(message)
    textFormat: Text.PlainText
    wrapMode: Text.Wrap
    font: Theme.bodyMedium.font
    color: Theme.error
    Accessible.role: Accessible.AlertMessage
    Accessible.name: text
}
