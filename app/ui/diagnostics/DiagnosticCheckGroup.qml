import QtQuick
import KivoVpn.App

// The passed or the skipped checks in a card: a collapsible section, closed at first, whose header
// counts them; opened, their tiles separated by dividers.
Card {
    id: group

    // "passed" or "skipped".
    required property string resultKey
    // A French source text holding "{count}".
    required property string title
    // DiagnosticCheckView records.
    required property var checks
    // Milliseconds since the checks were measured.
    property var elapsedMs
    property bool open: false

    signal toggled(bool open)

    objectName: "diagnostic-checks-" + resultKey
    padding: 0

    Column {
        width: group.availableWidth

        ButtonBase {
            id: header

            objectName: "diagnostic-checks-" + group.resultKey + "-header"
            width: parent.width
            textColor: Theme.text
            text: Texts.fill(qsTr(group.title), { count: String(group.checks.length) })
            iconName: group.resultKey === "passed" ? "check_circle" : "do_not_disturb_on"
            icon.color: group.resultKey === "passed" ? Theme.success : Theme.mutedText
            Accessible.role: Accessible.Button
            Accessible.name: text
            Accessible.checkable: true
            Accessible.checked: group.open
            onClicked: group.toggled(!group.open)

            contentItem: Row {
                spacing: 10
                Icon {
                    name: header.iconName
                    size: 20
                    color: header.icon.color
                }
                Text {
                    width: header.availableWidth - 60
                    text: header.text
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Theme.bodyLarge.font
                    color: Theme.text
                }
                Icon {
                    name: group.open ? "expand_less" : "expand_more"
                    size: 20
                    color: Theme.mutedText
                }
            }
        }

        Repeater {
            model: group.open ? group.checks : []
            // The tiles count their age on the group's clock.
            onItemAdded: (index, item) => {
                item.elapsedMs = Qt.binding(() => group.elapsedMs);
            }

            delegate: Column {
                id: row

                required property var modelData
                property var elapsedMs

                x: 16
                width: parent ? parent.width - 32 : 0
                spacing: 12
                bottomPadding: 12

                Rectangle {
                    width: parent.width
                    height: 1
                    color: Theme.outlineVariant
                }
                DiagnosticCheckTile {
                    width: parent.width
                    check: row.modelData
                    elapsedMs: row.elapsedMs
                }
            }
        }
    }
}
