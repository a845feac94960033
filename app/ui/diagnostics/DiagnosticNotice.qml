import QtQuick
import KivoVpn.App

// A framed message: a French source text shown translated, in the error style (error icon and
// colour, tinted frame) or the information style (information icon, secondary colour). Announced
// as a live region when `live`.
Rectangle {
    id: notice

    property string message
    property bool error: false
    property bool live: false

    readonly property color tone: error ? Theme.error : Theme.mutedText

    implicitHeight: row.implicitHeight + 24
    radius: 8
    color: error ? Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.08) : "transparent"
    border.width: Environment.highContrast ? 1.5 : 1
    border.color: Environment.highContrast
        ? Theme.text
        : error ? Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.4) : Theme.outlineVariant

    Accessible.role: live ? Accessible.AlertMessage : Accessible.StaticText
    Accessible.name: label.text

    Row {
        id: row

        x: 12
        y: 12
        width: notice.width - 24
        spacing: 10

        Icon {
            name: notice.error ? "error" : "info"
            size: 20
            color: notice.tone
        }
        Text {
            id: label

            width: row.width - 30
            text: qsTr(notice.message)
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodyMedium.font
            color: notice.error ? Theme.error : Theme.mutedText
        }
    }
}
