// Every painted item as the pages show them: each flag at list size and large, the emblem at its
// own size and large, the network drawing on its dark tile; `dark` switches the look.
import QtQuick
import KivoVpn.App

Rectangle {
    id: root

    property bool dark: false
    readonly property color text: dark ? "#F3EFE6" : "#101820"
    // The drawn flags (US in lower case, as a location may give it), a code without a drawing,
    // the unknown code and a code outside the standard list, untrimmed.
    readonly property var codes: ["AT", "AU", "BE", "CA", "CH", "DE", "DK", "ES", "FI", "FR", "GB",
        "IE", "IT", "JP", "NL", "NO", "PL", "PT", "SE", "SG", "us", "BR", "XX", " eu "]

    width: content.width + 32
    height: content.height + 32
    color: dark ? "#101820" : "#F3EFE6"

    Column {
        id: content
        x: 16
        y: 16
        spacing: 16

        Grid {
            columns: 12
            spacing: 8
            Repeater {
                model: root.codes
                CountryFlagPainter {
                    objectName: "smallFlag" + index
                    width: 36
                    height: 24
                    code: modelData
                }
            }
        }

        Grid {
            columns: 8
            spacing: 8
            Repeater {
                model: root.codes
                CountryFlagPainter {
                    objectName: "largeFlag" + index
                    width: 96
                    height: 64
                    code: modelData
                }
            }
        }

        Row {
            spacing: 24
            KivoEmblem {
                objectName: "emblem"
                color: root.text
            }
            KivoEmblem {
                objectName: "largeEmblem"
                width: 100
                height: 120
                color: root.text
            }
            KivoEmblem {
                objectName: "accentEmblem"
                width: 100
                height: 120
                color: "#F4C95D"
            }
            Rectangle {
                width: 360
                height: 240
                color: "#101820"
                TunnelNetworkPainter {
                    objectName: "tunnel"
                    anchors.fill: parent
                }
            }
        }
    }
}
