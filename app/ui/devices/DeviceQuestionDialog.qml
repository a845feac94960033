import QtQuick
import QtQuick.Controls
import KivoVpn.App

// A scrollable yes-or-no question of the devices page: "Annuler" and a filled confirm button, in
// the error colour with a bin when the answer removes something. Closing it any other way answers
// no; it answers once.
DialogFrame {
    id: dialog

    // French source texts, translated here.
    property string text
    property string confirmLabel
    property bool destructive: false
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

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(480, parent ? parent.width - 48 : 480)
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: answer(false)

    // A scrolling text, its own component so the dialog can make it when it needs it (a content
    // item naming its parts cannot be deferred).
    component Question: Flickable {
        id: question

        property string text

        implicitHeight: Math.min(questionText.implicitHeight, 320)
        contentHeight: questionText.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { }

        Text {
            id: questionText

            objectName: "deviceDialogText"
            width: question.width
            text: question.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
            font: Theme.bodyMedium.font
            color: Theme.text
        }
    }

    // On the window's overlay, outside the root that mirrors the screens.
    contentItem: Question {
        LayoutMirroring.enabled: Texts.rightToLeft
        text: qsTr(dialog.text)
    }

    footer: DialogButtonBox {
        LayoutMirroring.enabled: Texts.rightToLeft
        LayoutMirroring.childrenInherit: true
        background: null
        alignment: Qt.AlignRight

        TextButton {
            objectName: "deviceDialogCancel"
            text: qsTr("Annuler")
            onClicked: dialog.answer(false)
        }
        FilledButton {
            objectName: "deviceDialogConfirm"
            text: qsTr(dialog.confirmLabel)
            fillColor: dialog.destructive ? Theme.error : Theme.accent
            textColor: dialog.destructive ? Theme.onError : Theme.onAccent
            contentItem: Row {
                spacing: 8

                Icon {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: dialog.destructive
                    name: "delete"
                    size: 18
                    color: Theme.onError
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr(dialog.confirmLabel)
                    textFormat: Text.PlainText
                    font: Theme.labelLarge.font
                    color: dialog.destructive ? Theme.onError : Theme.onAccent
                }
            }
            onClicked: dialog.answer(true)
        }
    }
}
