import QtQuick
import QtQuick.Controls
import KivoVpn.App

// The updates dialog's frame, 500 wide, closed by "Fermer", with the update panel as its body,
// scrolling when the window is short.
DialogFrame {
    id: dialog

    required property AppController controller

    objectName: "updatesDialog"
    width: Math.min(500, parent ? parent.width - 32 : 500)
    height: Math.min(implicitHeight, parent ? parent.height - 32 : implicitHeight)
    anchors.centerIn: parent
    modal: true
    title: qsTr("Mises à jour")

    // On the window's overlay, outside the root that mirrors the screens.
    contentItem: UpdatesDialogBody {
        LayoutMirroring.enabled: Texts.rightToLeft
        LayoutMirroring.childrenInherit: true
        controller: dialog.controller
        shown: dialog.visible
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
