import QtQuick
import QtQuick.Controls
import KivoVpn.App

// The locations section's screen: countries, then cities, then servers, or the servers a search
// or the favourites filter finds. Choosing a row asks the controller how the change happens; only
// a change that moves the running tunnel asks first. The list is the page's scroll area, with the
// title, the search panel, the breadcrumb and the heading at its head, so only visible rows exist.
Item {
    id: page

    property string title
    required property AppController controller
    // Cleared when the page goes: an answer or a result that arrives later changes nothing.
    property var alive: ({ value: true })

    // Not an item: held by a property (its template base is unknown to the module's linter).
    readonly property LocationListModel rows: LocationListModel {
        controller: page.controller
        language: Texts.language
    }

    objectName: "page"
    Component.onDestruction: alive.value = false

    function confirmChange() {
        const rows = page.rows;
        const alive = page.alive;
        const dialog = confirmDialog.createObject(page, {
            title: qsTr("Changer de serveur ?"),
            text: qsTr("Souhaitez-vous vraiment changer de serveur ? Votre connexion VPN sera interrompue pendant le changement, puis rétablie automatiquement."),
            confirmLabel: qsTr("Changer de serveur")
        });
        // The answer as the dialog gives it, without waiting for a promise's turn.
        dialog.answered.connect(yes => {
            dialog.destroy();
            if (yes === true && alive.value)
                rows.confirmChange();
        });
        dialog.open();
    }

    Connections {
        target: page.rows
        function onConfirmationWanted() { page.confirmChange(); }
        function onSnackWanted(text: string) { Snack.show(text); }
    }

    Component {
        id: confirmDialog
        ConfirmDialog { }
    }

    ListView {
        id: list

        objectName: "locationList"
        anchors.fill: parent
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        // Rows scrolled away wait in the list's pool for the next ones to show.
        reuseItems: true
        // No current row: it would take the focus from the search field as the rows change.
        currentIndex: -1
        keyNavigationEnabled: false
        // The rows stay in the model while the page shows a notice or the progress indicator
        // instead; the head and the rows reach the model here.
        readonly property LocationListModel rows: page.rows
        model: page.rows.content === LocationListModel.Listing ? page.rows : null
        ScrollBar.vertical: ScrollBar { }

        header: LocationsHead {
            width: ListView.view.width
        }
        footer: Item {
            width: ListView.view.width
            height: ListView.view.width >= 760 ? 24 : 16
        }
        delegate: LocationRow {
            width: ListView.view.width
        }
    }
}
