import QtQuick
import QtQuick.Controls
import KivoVpn.App

// A yes-or-no question: "Annuler" and a filled confirm button. Closing it any other way answers no;
// it answers once.
DialogFrame {
    id: dialog

    property string text
    property string confirmLabel
    property bool answeredOnce: false

    signal answered(bool yes)

    // Opens the question; the promise gives its answer.
    function ask() {
        return new Promise(resolve => {
            answered.connect(resolve);
            open();
        });
    }

    function answer(yes) {
        if (answeredOnce)
            return;
        answeredOnce = true;
        answered(yes);
        close();
    }

    objectName: "confirmDialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(440, parent ? parent.width - 48 : 440)
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: answer(false)

    // On the window's overlay, outside the root that mirrors the screens.
    contentItem: Text {
        LayoutMirroring.enabled: Texts.rightToLeft
        objectName: "confirmDialogText"
        text: dialog.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: Theme.bodyMedium.font
        color: Theme.text
    }

    footer: DialogButtonBox {
        LayoutMirroring.enabled: Texts.rightToLeft
        LayoutMirroring.childrenInherit: true
        background: null
        alignment: Qt.AlignRight

        TextButton {
            objectName: "confirmDialogCancel"
            text: qsTr("Annuler")
            onClicked: dialog.answer(false)
        }
        FilledButton {
            objectName: "confirmDialogConfirm"
            text: dialog.confirmLabel
            onClicked: dialog.answer(true)
        }
    }
}
