import QtQuick
import QtQuick.Templates as T
import KivoVpn.App

// One row of the locations list, in the page's framed column. A country, or a city with several
// servers (a group row): its main area selects the server it stands for, its open control at the
// end lists its cities or servers; narrow, the open control is a chevron and the title and counts
// are stacked. A server: its main area selects it (muted and not selectable when the protocol
// preference cannot use it), the star at the end adds it to the favourites or takes it out, and a
// recent server carries a "Récent" tag where the row has room.
Item {
    id: row

    // The model's roles.
    required property int kind
    required property string rowKey
    required property string countryCode
    required property string title
    required property string counts
    required property string detail
    required property string candidateId
    required property bool selectable
    required property bool selected
    required property string locationId
    required property bool compatible
    required property bool favorite
    required property bool recent
    required property string favoriteTooltip
    required property string openKey
    required property string openLabel
    required property string openTooltip
    required property string openCountry
    required property string openCity
    required property string accessibleName

    // Untyped: the attached view is an item view, not a list view, to the linter.
    readonly property var view: ListView.view
    readonly property LocationListModel rows: view !== null ? view.rows : null

    // The page's column: as wide as the page less its padding, at most 1040.
    readonly property real padding: width >= 760 ? 24 : 16
    readonly property real frameWidth: Math.max(0, Math.min(width - 2 * padding, 1040))
    readonly property real textScale: Math.max(1, Environment.textScale)
    // The model's kind of a server row.
    readonly property bool server: kind === 2
    readonly property bool narrow: frameWidth < 600 || textScale > 18 / 14
    readonly property bool recentShown: server && recent && frameWidth >= 520 * textScale
    readonly property string chevron: LayoutMirroring.enabled ? "chevron_left" : "chevron_right"

    // A row in the list's pool is hidden, and answers to no name, until the list shows it again.
    property bool pooled: false
    ListView.onPooled: pooled = true
    ListView.onReused: pooled = false
    visible: !pooled

    objectName: pooled ? "" : rowKey + "-row"
    implicitHeight: Math.max(64, main.implicitHeight) + 1

    function open() {
        if (rows === null)
            return;
        rows.navigate(openCountry, openCity);
        view.positionViewAtBeginning();
    }

    ListFrameSlice {
        id: slice

        x: (row.width - width) / 2
        width: row.frameWidth
        height: row.height
        fill: row.selected ? Theme.primaryContainer : Theme.surface

        T.AbstractButton {
            id: main

            objectName: row.pooled ? "" : row.rowKey
            anchors.left: parent.left
            anchors.leftMargin: 1
            anchors.right: row.server ? favoriteButton.left : openArea.left
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 1
            enabled: row.selectable
            focusPolicy: Qt.StrongFocus
            implicitHeight: texts.implicitHeight + 24

            Accessible.role: Accessible.Button
            Accessible.name: row.accessibleName
            Accessible.selectable: true
            Accessible.selected: row.selected

            onClicked: {
                if (row.rows !== null)
                    row.rows.choose(row.candidateId);
            }

            background: Rectangle {
                color: main.visualFocus ? Theme.focus
                    : main.hovered ? Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, 0.04)
                    : "transparent"

                Rectangle {
                    objectName: "location-start-bar"
                    visible: row.selected && !row.server
                    anchors.left: parent.left
                    anchors.top: parent.top
                    anchors.bottom: parent.bottom
                    width: 3
                    color: Theme.accent
                }
            }

            // Plain children rather than a content item, which could not be deferred.
            Item {
                anchors.fill: parent

                CountryFlag {
                    id: flag

                    anchors.left: parent.left
                    anchors.leftMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    width: 36
                    height: 24
                    code: row.countryCode
                }

                Column {
                    id: texts

                    anchors.left: flag.right
                    anchors.leftMargin: 12
                    anchors.right: marks.left
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2

                    // Narrow, the counts go under the title; wide, beside it while they fit.
                    Flow {
                        width: parent.width
                        spacing: 10
                        flow: Flow.LeftToRight

                        FittedText {
                            objectName: "location-row-title"
                            available: parent.width
                            fill: row.narrow || row.server
                            text: row.title
                            font.family: Theme.bodyLarge.font.family
                            font.pixelSize: Theme.bodyLarge.font.pixelSize
                            font.weight: Font.Bold
                            font.letterSpacing: Theme.tracked ? -0.25 : 0
                            color: row.server && !row.compatible ? Theme.mutedText : Theme.text
                            Accessible.ignored: true
                        }
                        FittedText {
                            objectName: "location-row-counts"
                            visible: !row.server
                            available: parent.width
                            fill: row.narrow
                            height: row.narrow ? implicitHeight : Math.max(implicitHeight, 22)
                            verticalAlignment: Text.AlignBottom
                            text: row.counts
                            font: Theme.smallText.font
                            color: Theme.mutedText
                            Accessible.ignored: true
                        }
                    }
                    Text {
                        objectName: "location-row-detail"
                        width: parent.width
                        text: row.detail
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignLeft
                        font: Theme.bodyMedium.font
                        color: row.server || !row.selectable ? Theme.mutedText : Theme.text
                        Accessible.ignored: true
                    }
                }

                Row {
                    id: marks

                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 10

                    LocationTag {
                        objectName: "location-recent-tag"
                        anchors.verticalCenter: parent.verticalCenter
                        visible: row.recentShown
                        iconName: "history"
                        text: qsTr("Récent")
                    }
                    Icon {
                        objectName: "location-row-check"
                        anchors.verticalCenter: parent.verticalCenter
                        visible: row.selected
                        name: "check"
                        size: 22
                        color: row.server ? Theme.success : Theme.primary
                    }
                }
            }
        }

        IconButton {
            id: favoriteButton

            objectName: row.server && !row.pooled ? "location-favorite-" + row.locationId : ""
            visible: row.server
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            iconName: row.favorite ? "star" : "star_border"
            iconColor: row.favorite ? Theme.warning : Theme.mutedText
            toolTip: row.favoriteTooltip
            onClicked: {
                if (row.rows !== null)
                    row.rows.toggleFavorite(row.locationId);
            }
        }

        Item {
            id: openArea

            visible: !row.server
            anchors.right: parent.right
            anchors.rightMargin: 1
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 1
            width: row.server ? 0 : 1 + (row.narrow ? chevronButton.width + 8 : 124 + 8)

            Rectangle {
                anchors.left: parent.left
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                anchors.topMargin: 12
                anchors.bottomMargin: 12
                width: 1
                color: Theme.outlineVariant
            }

            IconButton {
                id: chevronButton

                objectName: !row.server && !row.pooled && row.narrow ? row.openKey : ""
                visible: row.narrow
                anchors.right: parent.right
                anchors.rightMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                iconName: row.chevron
                toolTip: row.openTooltip
                onClicked: row.open()
            }

            IconTextButton {
                objectName: !row.server && !row.pooled && !row.narrow ? row.openKey : ""
                visible: !row.narrow
                anchors.right: parent.right
                anchors.rightMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                width: 124
                labelLimit: 124 - leftPadding - rightPadding - 22
                label: row.openLabel
                toolTip: row.openTooltip
                iconName: row.chevron
                onClicked: row.open()
            }
        }
    }
}
