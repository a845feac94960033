import QtQuick
import KivoVpn.App

// The search field (with its clear button while it holds a text) and the favourites filter chip:
// side by side when the panel is wide enough, else the chip under the field. Each change scrolls
// the list back to its top.
Item {
    id: panel

    required property LocationListModel rows

    signal scrollWanted()

    readonly property real textScale: Math.max(1, Environment.textScale)
    readonly property bool beside: width >= 640 && textScale <= 18 / 14

    objectName: "location-search-panel"
    implicitHeight: beside ? Math.max(field.height, chip.height)
                           : field.height + 12 + chip.height
    height: implicitHeight

    FilledTextField {
        id: field

        objectName: "location-search"
        anchors.left: parent.left
        anchors.right: panel.beside ? chip.left : parent.right
        anchors.rightMargin: panel.beside ? 12 : 0
        anchors.top: parent.top
        // The search icon at the start, the clear button at the end, whichever side they are on.
        readonly property real startPadding: 48
        readonly property real endPadding: clear.visible ? 52 : 16
        leftPadding: LayoutMirroring.enabled ? endPadding : startPadding
        rightPadding: LayoutMirroring.enabled ? startPadding : endPadding
        // Room for the raised label at any text scale.
        topPadding: 24 * panel.textScale
        label: qsTr("Rechercher un emplacement")
        placeholderText: qsTr("Ville, pays ou serveur")
        Accessible.name: qsTr("Rechercher un emplacement")

        onTextChanged: {
            if (text === panel.rows.searchText)
                return;
            panel.rows.searchText = text;
            panel.scrollWanted();
        }

        Icon {
            anchors.left: parent.left
            anchors.leftMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            name: "search"
            size: 22
            color: Theme.mutedText
        }

        IconButton {
            id: clear

            objectName: "location-search-clear"
            visible: field.length > 0
            anchors.right: parent.right
            anchors.rightMargin: 6
            anchors.verticalCenter: parent.verticalCenter
            iconName: "close"
            iconColor: Theme.mutedText
            toolTip: "Effacer la recherche"
            onClicked: {
                field.clear();
                field.forceActiveFocus();
            }
        }
    }

    Chip {
        id: chip

        objectName: "location-filter-favorites"
        anchors.right: panel.beside ? parent.right : undefined
        anchors.left: panel.beside ? undefined : parent.left
        y: panel.beside ? Math.max(0, (field.height - height) / 2) : field.height + 12
        checkable: false
        checked: panel.rows.favoritesOnly
        text: qsTr("Favori") + " · " + panel.rows.favoritesCount
        Accessible.role: Accessible.CheckBox
        Accessible.checkable: true
        Accessible.checked: checked

        contentItem: Row {
            spacing: chip.spacing
            layoutDirection: chip.mirrored ? Qt.RightToLeft : Qt.LeftToRight

            Icon {
                anchors.verticalCenter: parent.verticalCenter
                name: chip.checked ? "star" : "star_border"
                size: 18
                color: chip.checked ? Theme.warning : Theme.text
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: chip.text
                textFormat: Text.PlainText
                font: chip.font
                color: Theme.text
            }
        }

        onClicked: {
            panel.rows.favoritesOnly = !panel.rows.favoritesOnly;
            panel.scrollWanted();
        }
    }
}
