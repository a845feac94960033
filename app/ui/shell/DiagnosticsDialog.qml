import QtQuick
import QtQuick.Controls
import KivoVpn.App

// The local diagnostic dialog's frame, 720 wide, closed by "Fermer"; the diagnostic page goes
// in its body.
DialogFrame {
    id: dialog

    required property AppController controller

    objectName: "diagnosticsDialog"
    width: Math.min(720, parent ? parent.width - 32 : 720)
    anchors.centerIn: parent
    modal: true
    title: qsTr("Diagnostic local")

    contentItem: Item {
        objectName: "diagnosticsBody"
        implicitHeight: 0
    }

    footer: DialogButtonBox {
        background: null
        TextButton {
            objectName: "diagnosticsClose"
            text: qsTr("Fermer")
            onClicked: dialog.close()
        }
    }
}
