import QtQuick
import KivoVpn.App

// The subscription's status: its icon and label on a frame tinted with the status's colour.
Rectangle {
    id: badge

    property int status: AppEnums.SubscriptionStatus.Unknown

    // By status, in the order of the status enumeration.
    readonly property var looks: [
        { label: "Inactif", icon: "pause_circle_outline", tone: "muted" },
        { label: "Actif", icon: "check_circle", tone: "success" },
        { label: "Paiement en retard", icon: "schedule", tone: "warning" },
        { label: "Expiré", icon: "event_busy", tone: "muted" },
        { label: "Annulé", icon: "cancel", tone: "muted" },
        { label: "Rétracté", icon: "undo", tone: "muted" },
        { label: "Statut indisponible", icon: "help_outline", tone: "muted" }
    ]
    readonly property var look: looks[status] !== undefined ? looks[status] : looks[AppEnums.SubscriptionStatus.Unknown]
    readonly property string label: qsTr(look.label)
    readonly property string tone: look.tone
    readonly property color toneColor: tone === "success" ? Theme.success
                                     : tone === "warning" ? Theme.warning : Theme.mutedText

    objectName: "account-subscription-status"
    width: row.width + 20
    height: row.height + 8
    radius: height / 2
    color: Qt.rgba(toneColor.r, toneColor.g, toneColor.b, 0.14)
    border.width: 1
    border.color: Qt.rgba(toneColor.r, toneColor.g, toneColor.b, 0.4)

    Row {
        id: row

        x: 10
        y: 4
        spacing: 7

        Icon {
            name: badge.look.icon
            size: 18
            color: badge.toneColor
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "account-subscription-status-label"
            anchors.verticalCenter: parent.verticalCenter
            text: badge.label
            textFormat: Text.PlainText
            font: Theme.smallText.font
            color: badge.toneColor
        }
    }
}
