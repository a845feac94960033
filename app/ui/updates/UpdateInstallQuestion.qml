import QtQuick
import KivoVpn.App

// What installing does, in the install question; it scrolls when the window is short.
Flickable {
    id: question

    implicitHeight: text.implicitHeight
    contentWidth: width
    contentHeight: text.implicitHeight
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    Text {
        id: text

        objectName: "updateInstallDialogText"
        width: question.width
        text: qsTr("Le VPN sera déconnecté et KivoVPN se fermera pendant l’installation. Vos préférences seront conservées.")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: Theme.bodyMedium.font
        color: Theme.text
    }
}
