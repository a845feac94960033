import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import KivoVpn.App

// The exit confirmation: it asks whether to quit, waits while a VPN operation runs, and says what
// quitting does to the VPN. The host decides what it shows and takes the answer.
DialogFrame {
    id: dialog

    required property ExitDialogHost host

    objectName: "exitDialog"
    modal: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: parent
    width: Math.min(440, parent ? parent.width - 48 : 440)
    title: qsTr("Quitter KivoVPN ?")

    // Set while a close the host asked for runs: its end answers nothing, as the question it closed
    // is answered already and a newer one may be open.
    property bool closingForHost: false

    // A dialog the user dismissed without a button answers no.
    onClosed: {
        const dismissed = !closingForHost && host.open;
        closingForHost = false;
        if (dismissed)
            host.answer(false);
    }
    // A close turned back by a new opening never ends with `closed`.
    onAboutToShow: closingForHost = false

    Connections {
        target: dialog.host
        function onChanged() {
            // Opened again even while still visible: a closing still running is turned back.
            if (dialog.host.open) {
                dialog.open();
            } else if (dialog.visible) {
                dialog.closingForHost = true;
                dialog.close();
            }
        }
    }

    contentItem: Column {
        spacing: 16

        Row {
            spacing: 16
            width: parent.width

            // The power sign in a tinted square with soft corners.
            Rectangle {
                width: 44
                height: 44
                radius: 12
                color: Theme.primaryContainer

                Rectangle {
                    anchors.centerIn: parent
                    width: 20
                    height: 20
                    radius: 10
                    color: "transparent"
                    border.width: 2.5
                    border.color: Theme.primary
                }
                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: 10
                    width: 5
                    height: 14
                    color: Theme.primaryContainer
                }
                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: 10
                    width: 2.5
                    height: 12
                    radius: 1.25
                    color: Theme.primary
                }
            }

            Text {
                objectName: "exitDialogBody"
                width: parent.width - 60
                text: qsTr(dialog.host.body)
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.bodyMedium.font
                color: Theme.text
            }
        }

        ProgressBar {
            objectName: "exitDialogProgress"
            width: parent.width
            indeterminate: true
            visible: dialog.host.busy
        }
    }

    footer: DialogButtonBox {
        background: null
        alignment: Qt.AlignRight

        TextButton {
            objectName: "exitDialogCancel"
            text: qsTr("Annuler")
            onClicked: dialog.host.answer(false)
        }
        FilledButton {
            objectName: "exitDialogQuit"
            text: qsTr("Quitter KivoVPN")
            enabled: !dialog.host.busy
            onClicked: dialog.host.answer(true)
        }
    }
}
