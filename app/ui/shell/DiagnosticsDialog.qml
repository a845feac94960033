import QtQuick
import QtQuick.Controls
import KivoVpn.App

// The diagnostic panel as a dialog (the sign-in dialog's "Diagnostic local"): titled "Diagnostic",
// the panel 720 wide, scrolling when the window is short, with the web support button and
// "Fermer".
DialogFrame {
    id: dialog

    required property AppController controller

    objectName: "diagnosticsDialog"
    // The panel 720 wide beside the scroll bar's room.
    width: Math.min(740 + leftPadding + rightPadding, parent ? parent.width - 32 : 740)
    height: Math.min(implicitHeight, parent ? parent.height - 32 : implicitHeight)
    anchors.centerIn: parent
    modal: true
    title: qsTr("Diagnostic")

    // On the window's overlay, outside the root that mirrors the screens.
    contentItem: DiagnosticsDialogBody {
        LayoutMirroring.enabled: Texts.rightToLeft
        LayoutMirroring.childrenInherit: true
        controller: dialog.controller
        shown: dialog.visible
    }

    footer: DialogButtonBox {
        LayoutMirroring.enabled: Texts.rightToLeft
        LayoutMirroring.childrenInherit: true
        background: null
        DiagnosticSupportButton { }
        TextButton {
            objectName: "diagnosticsClose"
            text: qsTr("Fermer")
            onClicked: dialog.close()
        }
    }
}
