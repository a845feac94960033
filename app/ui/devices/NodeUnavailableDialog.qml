import QtQuick
import QtQuick.Controls
import KivoVpn.App

// The choice offered when a location is unavailable: "Annuler" (no answer), "Choisir un
// emplacement" ("location") and, only when a retry was possible as it opened, a filled
// "Réessayer" ("retry").
DialogFrame {
    id: dialog

    // Read once by the opener: the retry stays offered or absent while the dialog is open.
    property bool retryOffered: false
    property bool answeredOnce: false

    signal answered(string choice)

    // Opens the dialog; the promise gives "location", "retry" or "" for no answer.
    function choose() {
        return new Promise(resolve => {
            answered.connect(resolve);
            open();
        });
    }

    function answer(choice: string) {
        if (answeredOnce)
            return;
        answeredOnce = true;
        answered(choice);
        close();
    }

    // The text and the buttons, each its own component so the dialog can make them when it needs
    // them (a deferred part naming its own parts cannot be deferred).
    component Body: Flickable {
        id: body

        implicitHeight: Math.min(bodyText.implicitHeight, 320)
        contentHeight: bodyText.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { }

        Text {
            id: bodyText

            objectName: "nodeUnavailableText"
            width: body.width
            text: qsTr("Réessayez maintenant ou choisissez un autre emplacement.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
            font: Theme.bodyMedium.font
            color: Theme.text
        }
    }

    component Buttons: Item {
        id: buttons

        property bool retryOffered

        signal chosen(string choice)

        implicitHeight: row.implicitHeight + 16
        implicitWidth: row.implicitWidth + 48

        // At the end; a row under mirroring runs from the right.
        Row {
            id: row

            anchors.right: parent.right
            anchors.rightMargin: 24
            anchors.top: parent.top
            spacing: 8

            TextButton {
                objectName: "nodeUnavailableCancel"
                text: qsTr("Annuler")
                onClicked: buttons.chosen("")
            }
            TextButton {
                objectName: "nodeUnavailableLocation"
                text: qsTr("Choisir un emplacement")
                onClicked: buttons.chosen("location")
            }
            // A row leaves a hidden button out.
            FilledButton {
                objectName: "nodeUnavailableRetry"
                visible: buttons.retryOffered
                text: qsTr("Réessayer")
                onClicked: buttons.chosen("retry")
            }
        }
    }

    objectName: "nodeUnavailableDialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(560, parent ? parent.width - 48 : 560)
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    title: qsTr("Emplacement indisponible")
    onClosed: answer("")

    // On the window's overlay, outside the root that mirrors the screens.
    contentItem: Body {
        LayoutMirroring.enabled: Texts.rightToLeft
    }

    footer: Buttons {
        LayoutMirroring.enabled: Texts.rightToLeft
        LayoutMirroring.childrenInherit: true
        retryOffered: dialog.retryOffered
        onChosen: choice => dialog.answer(choice)
    }
}
