import QtQuick
import QtQuick.Controls
import KivoVpn.App

// The updates dialog's frame, 500 wide, closed by "Fermer"; the update panel goes in its body.
DialogFrame {
    id: dialog

    required property AppController controller

    objectName: "updatesDialog"
    width: Math.min(500, parent ? parent.width - 32 : 500)
    anchors.centerIn: parent
    modal: true
    title: qsTr("Mises à jour")

    contentItem: Item {
        objectName: "updatesBody"
        implicitHeight: 0
    }

    footer: DialogButtonBox {
        background: null
        TextButton {
            objectName: "updatesClose"
            text: qsTr("Fermer")
            onClicked: dialog.close()
        }
    }
}
