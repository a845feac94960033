import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.Material
import KivoVpn.App

// A dialog on the surface colour with a 10-wide corner and an outline-variant border, its title
// in the title style, over a scrim.
T.Dialog {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding,
                            implicitHeaderWidth,
                            implicitFooterWidth)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding
                             + (implicitHeaderHeight > 0 ? implicitHeaderHeight + spacing : 0)
                             + (implicitFooterHeight > 0 ? implicitFooterHeight + spacing : 0))

    padding: 24
    topPadding: 16

    background: Rectangle {
        radius: 10
        color: Theme.surface
        border.width: 1
        border.color: Theme.outlineVariant
    }

    header: Text {
        text: control.title
        textFormat: Text.PlainText
        visible: control.title.length > 0
        elide: Text.ElideRight
        padding: 24
        bottomPadding: 0
        font: Theme.titleLarge.font
        lineHeight: Theme.titleLarge.lineHeight
        color: Theme.text
    }

    footer: DialogButtonBox {
        visible: count > 0
        background: null
    }

    T.Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.32)
    }

    T.Overlay.modeless: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.32)
    }
}
