import QtQuick
import KivoVpn.App

// "Abonnement" in bold after the premium icon, with the status badge on the same line when the
// width allows it, else under the title.
Item {
    id: heading

    // A SubscriptionStatus, or -1 for none.
    property int status: -1
    property bool wide: true
    readonly property string shownTitle: qsTr("Abonnement")
    readonly property string badgeLabel: badge.label
    readonly property bool hasBadge: status >= 0

    implicitHeight: hasBadge && !wide ? titleRow.height + 12 + badge.height
                                      : Math.max(titleRow.height, hasBadge ? badge.height : 0)

    Row {
        id: titleRow

        objectName: "account-subscription-title"
        anchors.left: parent.left
        width: heading.hasBadge && heading.wide ? parent.width - badge.width - 12 : parent.width
        spacing: 8

        Icon {
            id: premium
            name: "stars"
            size: 22
            color: Theme.primary
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            width: parent.width - premium.width - parent.spacing
            anchors.verticalCenter: parent.verticalCenter
            text: heading.shownTitle
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: Theme.bodyLarge.font.pixelSize
            font.family: Theme.bodyLarge.font.family
            font.bold: true
            color: Theme.text
        }
    }

    SubscriptionStatusBadge {
        id: badge

        visible: heading.hasBadge
        status: Math.max(0, heading.status)
        // Beside the title at the end side, or under it at the start side.
        x: heading.wide === heading.LayoutMirroring.enabled ? 0 : heading.width - width
        y: heading.wide ? (titleRow.height - height) / 2 : titleRow.height + 12
    }
}
