import QtQuick
import KivoVpn.App

// The panel's one action: the accent fill, dark text, an icon before the label.
FilledButton {
    id: button

    property string iconName

    minimumHeight: 48
    contentItem: GlyphLabel {
        iconName: button.iconName
        text: button.text
        font: button.font
        color: button.textColor
        spacing: button.spacing
    }
}
