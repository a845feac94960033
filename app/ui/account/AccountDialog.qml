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
    property string result: ""
    property bool refreshed: false

    signal finished(string result)
    signal websiteRequested(string url)

    function finish(value) {
        result = value;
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
    onClosed: finished(result)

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

    contentItem: ScrollView {
        id: scroll

        objectName: "accountDialogScroll"
        contentWidth: availableWidth
        implicitHeight: content.implicitHeight
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn
        clip: true

        Column {
            id: content

            width: scroll.availableWidth - 12
            spacing: 16

            Rectangle {
                width: parent.width
                height: emailText.implicitHeight + 24
                radius: 8
                color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.10)

                // Selectable, and an address reads left to right in any language.
                TextEdit {
                    id: emailText

                    objectName: "accountEmail"
                    x: 12
                    y: 12
                    width: parent.width - 24
                    text: dialog.email
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    LayoutMirroring.enabled: false
                    horizontalAlignment: TextEdit.AlignLeft
                    font.family: Theme.bodyMedium.font.family
                    font.pixelSize: Theme.bodyMedium.font.pixelSize
                    font.weight: Font.DemiBold
                    color: Theme.text
                    selectionColor: Theme.primary
                }
            }

            SubscriptionPanel {
                width: parent.width
                controller: dialog.controller
                currentAccount: dialog.currentAccount
            }

            OutlinedButton {
                objectName: "accountManageSubscription"
                text: qsTr("Gérer mon abonnement sur le Web")
                onClicked: dialog.websiteRequested(BrandConfig.portalDashboard)
            }

            Rectangle {
                width: parent.width
                height: 1
                color: Theme.outlineVariant
            }

            FilledButton {
                objectName: "accountSignOut"
                text: qsTr("Se déconnecter du compte")
                fillColor: Theme.error
                textColor: Theme.onError
                onClicked: dialog.finish("signOut")
            }

            TextButton {
                objectName: "accountQuit"
                text: qsTr("Quitter KivoVPN")
                onClicked: dialog.finish("quit")
            }
        }
    }

    footer: DialogButtonBox {
        background: null
        alignment: Qt.AlignRight

        TextButton {
            objectName: "accountDialogClose"
            text: qsTr("Fermer")
            onClicked: dialog.finish("")
        }
    }
}
