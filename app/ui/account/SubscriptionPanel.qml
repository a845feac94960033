import QtQuick
import KivoVpn.App

// The signed-in user's subscription in a framed block: the status badge, the VPN access, the
// expiry, the renewal and the next charge, or what stands in for them while loading or after a
// failed load. A dialog opened for another account than the signed-in one shows nothing of it.
Rectangle {
    id: panel

    required property AppController controller
    // Set while the signed-in user is still the one the dialog was opened for.
    property bool currentAccount: true

    readonly property real textScale: Math.max(1, Environment.textScale)
    readonly property bool wide: width >= 360 * textScale
    readonly property bool loading: currentAccount && controller.subscriptionLoading
    readonly property bool failed: !currentAccount || controller.subscriptionMessage.length > 0
    readonly property var subscription: currentAccount ? controller.subscription : undefined
    readonly property bool known: subscription !== undefined && subscription !== null
    readonly property bool showsDetails: !loading && !failed && known
    readonly property string noticeText: loading
        ? qsTr("Chargement de l’abonnement…")
        : (currentAccount && controller.subscriptionMessage.length > 0
           ? qsTr(controller.subscriptionMessage)
           : qsTr("Les informations d’abonnement sont indisponibles."))

    objectName: "account-subscription-panel"
    implicitHeight: column.implicitHeight + 2 * 16
    color: Theme.surface
    radius: 10
    border.width: 1
    border.color: Theme.outlineVariant

    // Read out whenever the state of the subscription changes.
    Accessible.role: Accessible.AlertMessage
    Accessible.name: showsDetails ? heading.shownTitle + ", " + heading.badgeLabel : noticeText

    Column {
        id: column

        x: 16
        y: 16
        width: parent.width - 32
        spacing: 16

        SubscriptionHeading {
            id: heading

            objectName: "account-subscription-heading"
            width: parent.width
            wide: panel.wide
            status: panel.showsDetails ? panel.subscription.status : -1
        }

        SubscriptionNotice {
            objectName: "account-subscription-notice"
            width: parent.width
            visible: !panel.showsDetails
            iconName: panel.loading ? "hourglass_empty" : "info"
            text: panel.noticeText
        }

        TextButton {
            objectName: "account-subscription-retry"
            iconName: "refresh"
            anchors.left: parent.left
            visible: !panel.showsDetails && !panel.loading && panel.currentAccount
            text: qsTr("Réessayer")
            onClicked: panel.controller.refreshSubscription()
        }

        SubscriptionDetails {
            objectName: "account-subscription-details"
            width: parent.width
            visible: panel.showsDetails
            wide: panel.wide
            subscription: panel.showsDetails ? panel.subscription : null
        }
    }
}
