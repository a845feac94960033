import QtQuick
import QtQuick.Controls
import KivoVpn.App

// The signed-in account: the e-mail address, the subscription, the subscription's web page,
// signing out and quitting. It ends with "signOut", "quit" or "" (closed).
DialogFrame {
    id: dialog

    required property AppController controller
    // The profile the dialog was opened for.
    required property string userId
    required property string email

    readonly property bool currentAccount: {
        const profile = controller.profile;
        return profile !== undefined && profile !== null && profile.userId === userId;
    }
    property string outcome: ""
    property bool refreshed: false

    signal finished(string result)
    signal websiteRequested(string url)

    function finish(value) {
        outcome = value;
        close();
    }

    objectName: "accountDialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    title: qsTr("Mon compte")
    width: Math.min(440 + leftPadding + rightPadding, parent ? parent.width - 32 : 488)
    height: Math.min(implicitHeight, parent ? parent.height - 32 : implicitHeight)
    onClosed: finished(outcome)

    // Right after the first frame, a fresh subscription for the account still signed in.
    Connections {
        target: dialog.refreshed ? null : dialog.contentItem.Window.window
        function onFrameSwapped() {
            if (dialog.refreshed || !dialog.visible)
                return;
            dialog.refreshed = true;
            if (dialog.currentAccount)
                dialog.controller.refreshSubscription();
        }
    }

    header: Row {
        LayoutMirroring.enabled: Texts.rightToLeft
        spacing: 10
        padding: 24
        bottomPadding: 0

        Icon {
            name: "account_circle"
            size: 26
            color: Theme.primary
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: dialog.title
            textFormat: Text.PlainText
            font: Theme.titleLarge.font
            color: Theme.text
        }
    }

    contentItem: AccountDialogContent {
        dialog: dialog
    }

    footer: DialogButtonBox {
        LayoutMirroring.enabled: Texts.rightToLeft
        LayoutMirroring.childrenInherit: true
        background: null
        alignment: Qt.AlignRight

        TextButton {
            objectName: "accountDialogClose"
            text: qsTr("Fermer")
            onClicked: dialog.finish("")
        }
    }
}
