import QtQuick
import QtQuick.Controls
import KivoVpn.App

// One category's panels in their own scroll area, 20 apart; a new category makes a new one, so it
// starts at the top.
Flickable {
    id: content

    // The category's name: "general", "connection", "privacy", "updates".
    property string category
    default property alias panels: column.data

    objectName: "settings-content-" + category
    contentWidth: width
    contentHeight: column.implicitHeight + 24
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    flickableDirection: Flickable.VerticalFlick
    ScrollBar.vertical: ScrollBar { }

    Column {
        id: column

        // The scroll bar's room at the end, on the left in a right-to-left language.
        x: Texts.rightToLeft ? 20 : 0
        width: content.width - 20
        spacing: 20
    }
}
