import QtQuick
import QtQuick.Controls
import KivoVpn.App

// The head of the locations list: the page's title and subtitle with the refresh button, then
// what stands above the rows: a progress indicator, a notice, or the search panel, the breadcrumb,
// the heading and the top of the rows' frame (or the notice that nothing was found).
Item {
    id: head

    // Untyped: the attached view is an item view, not a list view, to the linter.
    readonly property var view: ListView.view
    readonly property LocationListModel rows: view !== null ? view.rows : null
    readonly property AppController controller: rows !== null ? rows.controller : null
    readonly property bool listing: rows !== null && rows.content === LocationListModel.Listing

    // The page's column: as wide as the page less its padding, at most 1040.
    readonly property real padding: width >= 760 ? 24 : 16
    readonly property real columnWidth: Math.max(0, Math.min(width - 2 * padding, 1040))

    function navigate(countryCode: string, cityKey: string) {
        rows.navigate(countryCode, cityKey);
        view.positionViewAtBeginning();
    }

    implicitHeight: column.implicitHeight + padding
    height: implicitHeight

    Column {
        id: column

        x: (head.width - width) / 2
        y: head.padding
        width: head.columnWidth
        spacing: 20

        PageHeading {
            width: parent.width
            pageWidth: head.width
            title: "Emplacements"
            subtitle: head.rows !== null ? head.rows.subtitle : ""
            trailing: IconButton {
                objectName: "location-refresh"
                iconName: "refresh"
                toolTip: "Actualiser les emplacements"
                enabled: head.controller !== null && !head.controller.locationsLoading
                onClicked: head.controller.refreshLocations()
            }
        }

        Item {
            objectName: "location-loading"
            visible: head.rows === null || head.rows.content === LocationListModel.Loading
            width: parent.width
            height: visible ? 160 : 0

            BusyIndicator {
                anchors.centerIn: parent
                running: parent.visible
            }
        }

        NoticeCard {
            objectName: "location-unavailable"
            visible: head.rows !== null && head.rows.content === LocationListModel.Unavailable
            width: parent.width
            iconName: "cloud_off"
            title: "Service indisponible"
            message: "La liste des emplacements ne peut pas être chargée pour le moment."
            actionLabel: "Réessayer"
            actionEnabled: head.controller !== null && !head.controller.locationsLoading
            onActionTriggered: head.controller.refreshLocations()
        }

        NoticeCard {
            objectName: "location-none"
            visible: head.rows !== null && head.rows.content === LocationListModel.Empty
            width: parent.width
            iconName: "place"
            title: "Aucun emplacement disponible"
            message: "Revenez dans quelques instants ou contactez l’assistance."
        }

        LocationSearchPanel {
            visible: head.listing
            width: parent.width
            rows: head.rows
            onScrollWanted: head.view.positionViewAtBeginning()
        }

        Flow {
            objectName: "location-breadcrumb"
            visible: head.listing && !head.rows.filtering && head.rows.openCountry.length > 0
            width: parent.width
            spacing: 4

            IconTextButton {
                objectName: "location-back-countries"
                labelLimit: head.columnWidth - 48
                label: qsTr("Tous les pays")
                iconName: LayoutMirroring.enabled ? "arrow_forward" : "arrow_back"
                iconFirst: true
                onClicked: head.navigate("", "")
            }
            IconTextButton {
                objectName: "location-back-cities"
                visible: head.rows.openCity.length > 0
                labelLimit: head.columnWidth - 48
                label: head.rows.openCountryName
                onClicked: head.navigate(head.rows.openCountry, "")
            }
            FittedText {
                objectName: "location-current-place"
                available: head.columnWidth
                height: Math.max(44, implicitHeight)
                verticalAlignment: Text.AlignVCenter
                leftPadding: 8
                rightPadding: 8
                text: head.rows.openCity.length > 0 ? head.rows.openCityTitle
                                                    : head.rows.openCountryName
                font.family: Theme.bodyLarge.font.family
                font.pixelSize: Theme.bodyLarge.font.pixelSize
                font.weight: Font.Bold
                color: Theme.text
            }
        }

        Column {
            visible: head.listing
            width: parent.width
            spacing: 12

            Flow {
                width: parent.width
                spacing: 10

                FittedText {
                    objectName: "location-heading"
                    available: parent.width
                    text: head.rows.heading
                    font.family: Theme.bodyLarge.font.family
                    font.pixelSize: Theme.bodyLarge.font.pixelSize
                    font.weight: Font.Bold
                    color: Theme.text
                }
                FittedText {
                    objectName: "location-count"
                    available: parent.width
                    height: Math.max(implicitHeight, 22)
                    verticalAlignment: Text.AlignBottom
                    text: head.rows.counted
                    font: Theme.smallText.font
                    color: Theme.mutedText
                }
            }

            NoticeCard {
                objectName: "location-not-found"
                visible: head.rows.count === 0
                width: parent.width
                iconName: "search"
                title: "Aucun emplacement trouvé"
                message: "Essayez une autre ville, un autre pays ou un autre nom de serveur."
            }

            // The top of the rows' frame; the rows draw its sides.
            Rectangle {
                visible: head.rows.count > 0
                width: parent.width
                height: Environment.highContrast ? 1.5 : 1
                color: Environment.highContrast ? Theme.text : Theme.outlineVariant
            }
        }
    }
}
