import QtQuick
import KivoVpn.App

// The facts of a known subscription: stacked when narrow, else two rows of two side by side.
Item {
    id: details

    // A Subscription record, or null.
    property var subscription: null
    property bool wide: true

    readonly property bool known: subscription !== null && subscription !== undefined
    readonly property bool unknownStatus: known && subscription.status === AppEnums.SubscriptionStatus.Unknown
    readonly property bool access: known && !unknownStatus && subscription.hasAccess
    readonly property bool cancelling: known && subscription.cancelAtPeriodEnd
    readonly property bool renewing: known && subscription.renewsAutomatically
    readonly property bool showsNextCharge: renewing && !cancelling

    function date(when, accessible) {
        return when && !isNaN(when.getTime()) ? Texts.dateTime(when, accessible)
                                              : qsTr("Indisponible");
    }

    readonly property bool rtl: LayoutMirroring.enabled
    readonly property real columnWidth: wide ? (width - 16) / 2 : width

    implicitHeight: wide ? Math.max(accessFact.height, expiryFact.height) + 14
                           + Math.max(renewalFact.height, showsNextCharge ? nextFact.height : 0)
                         : accessFact.height + expiryFact.height + renewalFact.height
                           + (showsNextCharge ? nextFact.height + 14 : 0) + 3 * 14

    SubscriptionFact {
        id: accessFact

        objectName: "account-subscription-access"
        width: details.columnWidth
        x: details.wide && details.rtl ? details.columnWidth + 16 : 0
        iconName: details.unknownStatus ? "help_outline"
                : details.access ? "check_circle" : "do_not_disturb_on"
        label: qsTr("Accès VPN")
        value: details.unknownStatus ? qsTr("Indisponible")
             : details.access ? qsTr("Autorisé") : qsTr("Non autorisé")
        valueColor: details.access ? Theme.success : Theme.mutedText
    }
    SubscriptionFact {
        id: expiryFact

        objectName: "account-subscription-expiry"
        width: details.columnWidth
        x: details.wide && !details.rtl ? details.columnWidth + 16 : 0
        y: details.wide ? 0 : accessFact.height + 14
        iconName: "event"
        label: qsTr("Expiration")
        value: details.known ? details.date(details.subscription.expiresAt, false) : ""
        accessibleValue: details.known ? details.date(details.subscription.expiresAt, true) : ""
    }
    SubscriptionFact {
        id: renewalFact

        objectName: "account-subscription-renewal"
        width: details.columnWidth
        x: details.wide && details.rtl ? details.columnWidth + 16 : 0
        y: details.wide ? Math.max(accessFact.height, expiryFact.height) + 14
                        : expiryFact.y + expiryFact.height + 14
        iconName: "autorenew"
        label: qsTr("Renouvellement")
        value: details.cancelling ? qsTr("Annulé à la fin de la période")
             : details.renewing ? qsTr("Automatique") : qsTr("Désactivé")
    }
    SubscriptionFact {
        id: nextFact

        objectName: "account-subscription-next-charge"
        visible: details.showsNextCharge
        width: details.columnWidth
        x: details.wide && !details.rtl ? details.columnWidth + 16 : 0
        y: details.wide ? renewalFact.y : renewalFact.y + renewalFact.height + 14
        iconName: "date_range"
        label: qsTr("Prochaine échéance")
        value: details.known ? details.date(details.subscription.nextChargeAt, false) : ""
        accessibleValue: details.known ? details.date(details.subscription.nextChargeAt, true) : ""
    }
}
