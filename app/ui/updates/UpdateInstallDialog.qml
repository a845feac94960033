import QtQuick
import QtQuick.Controls
import KivoVpn.App

// The question before an update is installed: "Plus tard" or "Installer maintenant". Closing it
// any other way answers no; it answers once.
DialogFrame {
    id: dialog

    property bool answeredOnce: false

    signal answered(bool yes)

    // Opens the question; the promise gives its answer.
    function ask() {
        return new Promise(resolve => {
            answered.connect(resolve);
            open();
        });
    }

    function answer(yes: bool) {
        if (answeredOnce)
            return;
        answeredOnce = true;
        answered(yes);
        close();
    }

    objectName: "updateInstallDialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(460, parent ? parent.width - 48 : 460)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: answer(false)

    header: Row {
        LayoutMirroring.enabled: Texts.rightToLeft
        LayoutMirroring.childrenInherit: true
        padding: 24
        bottomPadding: 0
        spacing: 12

        Icon {
            name: "system_update"
            color: Theme.primary
        }
        Text {
            objectName: "updateInstallDialogTitle"
            width: dialog.width - 48 - 36
            text: qsTr("Installer la mise à jour ?")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.titleLarge.font
            color: Theme.text
        }
    }

    // On the window's overlay, outside the root that mirrors the screens; scrolls when the
    // window is short.
    contentItem: UpdateInstallQuestion {
        LayoutMirroring.enabled: Texts.rightToLeft
    }

    footer: DialogButtonBox {
        LayoutMirroring.enabled: Texts.rightToLeft
        LayoutMirroring.childrenInherit: true
        background: null
        alignment: Qt.AlignRight

        TextButton {
            objectName: "updateInstallLater"
            text: qsTr("Plus tard")
            onClicked: dialog.answer(false)
        }
        FilledButton {
            objectName: "updateInstallConfirm"
            text: qsTr("Installer maintenant")
            onClicked: dialog.answer(true)
        }
    }
}
