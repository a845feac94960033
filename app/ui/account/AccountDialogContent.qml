import QtQuick
import QtQuick.Controls
import KivoVpn.App

// The account dialog's content, scrolling with a bar always shown: the e-mail address, the
// subscription, the web page, signing out and quitting.
ScrollView {
    id: scroll

    required property var dialog

    // A popup sits on the window's overlay, outside the root that mirrors the screens.
    LayoutMirroring.enabled: Texts.rightToLeft
    LayoutMirroring.childrenInherit: true

    objectName: "accountDialogScroll"
    contentWidth: availableWidth
    implicitHeight: content.implicitHeight
    ScrollBar.vertical.policy: ScrollBar.AlwaysOn
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
    clip: true

    Column {
        id: content

        // Clear of the scroll bar, which takes the end side.
        x: scroll.mirrored ? 12 : 0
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
                text: scroll.dialog.email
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
            controller: scroll.dialog.controller
            currentAccount: scroll.dialog.currentAccount
        }

        OutlinedButton {
            objectName: "accountManageSubscription"
            iconName: "open_in_new"
            anchors.left: parent.left
            text: qsTr("Gérer mon abonnement sur le Web")
            onClicked: scroll.dialog.websiteRequested(BrandConfig.portalDashboard)
        }

        Rectangle {
            width: parent.width
            height: 1
            color: Theme.outlineVariant
        }

        FilledButton {
            objectName: "accountSignOut"
            iconName: "logout"
            anchors.left: parent.left
            text: qsTr("Se déconnecter du compte")
            fillColor: Theme.error
            textColor: Theme.onError
            onClicked: scroll.dialog.finish("signOut")
        }

        TextButton {
            objectName: "accountQuit"
            iconName: "power_settings_new"
            anchors.left: parent.left
            text: qsTr("Quitter KivoVPN")
            onClicked: scroll.dialog.finish("quit")
        }
    }
}
