import QtQuick
import KivoVpn.App

// An icon in the secondary colour, then a text already looked up.
Row {
    id: notice

    property string iconName: "info"
    property string text

    spacing: 10

    Icon {
        id: icon
        name: notice.iconName
        size: 20
        color: Theme.mutedText
    }
    Text {
        objectName: "account-subscription-notice-text"
        width: notice.width - icon.width - notice.spacing
        text: notice.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: Theme.bodyMedium.font
        color: Theme.text
    }
}
