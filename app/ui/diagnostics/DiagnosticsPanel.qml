import QtQuick
import QtQuick.Controls
import KivoVpn.App

// The diagnostic panel, the page's body and the diagnostic dialog's: the "Diagnostic" surface with
// its button, the local export, the checks of the last run, the delivery error and the reports
// being sent. Everything is read from the controller's diagnostics; the panel keeps only which
// sections are open, and counts the age of the checks on.
Column {
    id: panel

    required property AppController controller
    // The open sections by key; the owner may hand its own to keep them across rebuilds.
    property var openSections: ({})

    // False once the panel is gone: a confirmation answered after that repairs nothing.
    property var alive: ({ value: true })
    Component.onDestruction: alive.value = false

    readonly property var buttons: DiagnosticsPresentation.panelButtons(
        controller.userDiagnosticRunning, controller.cleanupRepairRunning,
        controller.completeDiagnosticCollecting, controller.completeDiagnosticRunning,
        controller.isSigningOut, controller.canRepairDiagnosticCleanup)
    readonly property var checks: controller.diagnosticChecks
    readonly property var standing: checks.filter(c => DiagnosticsPresentation.standsAlone(c.result))
    readonly property var passed: checks.filter(c => c.result === "passed")
    readonly property var skipped: checks.filter(c => c.result === "skipped")
    readonly property var deliveries: controller.diagnosticDeliveries
    readonly property string notice: controller.diagnosticNotice
    readonly property bool hasHttpStatus: controller.diagnosticDeliveryHttpStatus !== undefined
                                          && controller.diagnosticDeliveryHttpStatus !== null
    // The last run's notice waits while anything of a run goes on.
    readonly property bool outcomeShown: notice.length > 0 && buttons.outcomeShown

    objectName: "diagnosticsPanel"
    spacing: 16

    DiagnosticMeasurementClock {
        id: measurementClock
        controller: panel.controller
    }

    function isOpen(key: string): bool {
        return openSections[key] === true;
    }
    function setOpen(key: string, open: bool) {
        const sections = Object.assign({}, openSections);
        sections[key] = open;
        openSections = sections;
    }

    function confirmRepair() {
        const alive = panel.alive;
        const dialog = repairQuestion.createObject(panel);
        dialog.ask().then(yes => {
            dialog.destroy();
            if (yes === true && alive.value)
                panel.controller.repairDiagnosticCleanup();
        });
    }

    // The surface "Diagnostic".
    Card {
        objectName: "diagnosticSurface"
        width: parent.width
        padding: 20

        Column {
            width: parent.width
            spacing: 14

            Row {
                id: surfaceHeader

                width: parent.width
                spacing: 14

                Rectangle {
                    width: 40
                    height: 40
                    radius: 8
                    color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.14)

                    Icon {
                        anchors.centerIn: parent
                        name: "checklist"
                        color: Theme.accent
                    }
                }
                Text {
                    width: surfaceHeader.width - 54
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Diagnostic")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Theme.titleLarge.font
                    color: Theme.text
                }
            }
            Rectangle {
                width: parent.width
                height: 1
                color: Theme.outlineVariant
            }
            Text {
                objectName: "diagnosticIntro"
                width: parent.width
                text: qsTr("Le bouton Diagnostic collecte les vérifications, l’état du service et les journaux techniques, puis les transmet à l’assistance KivoVPN. Les secrets et l’historique de navigation sont exclus. Conservation sur le serveur : 30 jours.")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.bodyMedium.font
                color: Theme.mutedText
            }
            FilledButton {
                objectName: "diagnosticRunButton"
                iconName: "checklist"
                text: panel.buttons.working ? qsTr("Diagnostic en cours…") : qsTr("Diagnostic")
                enabled: panel.buttons.diagnosticEnabled
                onClicked: panel.controller.runCompleteDiagnostic()
            }
            ProgressBar {
                objectName: "diagnosticProgress"
                width: parent.width
                visible: panel.buttons.working
                indeterminate: true
            }
            DiagnosticNotice {
                objectName: "diagnosticNotice"
                width: parent.width
                visible: panel.outcomeShown
                message: panel.notice
                live: true
            }
        }
    }

    // The local export, once a run said something and while nothing runs.
    Card {
        objectName: "diagnosticCompleteDocument"
        width: parent.width
        visible: panel.outcomeShown
        padding: 0

        Column {
            width: parent.width

            TextButton {
                id: documentHeader

                objectName: "diagnosticCompleteDocumentHeader"
                width: parent.width
                textColor: Theme.text
                iconName: "description"
                text: qsTr("Diagnostic complet")
                Accessible.checkable: true
                Accessible.checked: panel.isOpen("diagnostic-complete-document")
                onClicked: panel.setOpen("diagnostic-complete-document",
                                         !panel.isOpen("diagnostic-complete-document"))
            }
            DiagnosticSelectableText {
                objectName: "diagnosticLocalExport"
                x: 16
                width: parent.width - 32
                bottomPadding: 16
                visible: panel.isOpen("diagnostic-complete-document")
                text: visible
                    ? DiagnosticsPresentation.documentText(panel.controller.diagnosticLocalExport) : ""
            }
        }
    }

    // The checks of the last run.
    Column {
        objectName: "diagnosticResults"
        width: parent.width
        visible: panel.checks.length > 0
        spacing: 12

        Text {
            width: parent.width
            text: qsTr("Résultats du diagnostic")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.titleLarge.font
            color: Theme.text
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Repeater {
            model: panel.standing
            // The tiles count their age on the panel's clock.
            onItemAdded: (index, item) => {
                item.elapsedMs = Qt.binding(() => measurementClock.elapsedMs);
            }

            delegate: Card {
                id: tileCard

                required property var modelData
                property var elapsedMs

                width: parent ? parent.width : 0
                DiagnosticCheckTile {
                    width: tileCard.availableWidth
                    check: tileCard.modelData
                    elapsedMs: tileCard.elapsedMs
                }
            }
        }
        OutlinedButton {
            objectName: "diagnosticRepairButton"
            visible: panel.buttons.repairShown
            enabled: panel.buttons.repairEnabled
            iconName: "build"
            text: qsTr("Terminer la déconnexion")
            onClicked: panel.confirmRepair()
        }
        DiagnosticCheckGroup {
            width: parent.width
            visible: panel.passed.length > 0
            resultKey: "passed"
            title: "Vérifications réussies ({count})"
            checks: panel.passed
            elapsedMs: measurementClock.elapsedMs
            open: panel.isOpen("diagnostic-checks-passed")
            onToggled: open => panel.setOpen("diagnostic-checks-passed", open)
        }
        DiagnosticCheckGroup {
            width: parent.width
            visible: panel.skipped.length > 0
            resultKey: "skipped"
            title: "Vérifications non exécutées ({count})"
            checks: panel.skipped
            elapsedMs: measurementClock.elapsedMs
            open: panel.isOpen("diagnostic-checks-skipped")
            onToggled: open => panel.setOpen("diagnostic-checks-skipped", open)
        }
        DiagnosticNotice {
            width: parent.width
            message: "Un paramètre DNS correct ne prouve pas que la résolution fonctionne. L’accès à l’API ne prouve pas l’accès à tous les sites Internet."
        }
    }

    // The delivery error with its code and HTTP status.
    Column {
        width: parent.width
        visible: panel.controller.diagnosticDeliveryError.length > 0
        spacing: 6

        DiagnosticNotice {
            objectName: "diagnosticDeliveryError"
            width: parent.width
            error: true
            live: true
            message: panel.controller.diagnosticDeliveryError
        }
        DiagnosticSelectableText {
            objectName: "diagnosticDeliveryCode"
            width: parent.width
            visible: panel.controller.diagnosticDeliveryCode.length > 0
            text: qsTr("Code d’erreur") + " : " + panel.controller.diagnosticDeliveryCode
        }
        DiagnosticSelectableText {
            objectName: "diagnosticDeliveryHttp"
            width: parent.width
            visible: panel.hasHttpStatus
            text: panel.hasHttpStatus
                ? "HTTP : " + panel.controller.diagnosticDeliveryHttpStatus : ""
        }
    }

    // The reports being sent, then those received.
    Column {
        objectName: "diagnosticDeliveries"
        width: parent.width
        visible: panel.deliveries.length > 0
        spacing: 12

        Text {
            width: parent.width
            text: qsTr("Envoi des rapports")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.titleLarge.font
            color: Theme.text
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Repeater {
            model: panel.deliveries
            // The cards reach the controller through the panel.
            onItemAdded: (index, item) => {
                item.retryRequested.connect(id => panel.controller.retryDiagnostic(id));
                item.cancelRequested.connect(id => panel.controller.cancelDiagnostic(id));
            }

            delegate: Card {
                id: delivery

                required property var modelData

                signal retryRequested(string reportId)
                signal cancelRequested(string reportId)

                objectName: "diagnostic-delivery-" + modelData.reportId
                width: parent ? parent.width : 0

                Column {
                    width: delivery.availableWidth
                    spacing: 6

                    Row {
                        width: parent.width
                        spacing: 10
                        Icon {
                            name: "description"
                            size: 20
                            color: Theme.mutedText
                        }
                        Text {
                            objectName: "diagnosticDeliveryStatus"
                            width: parent.width - 30
                            text: qsTr(delivery.modelData.statusText)
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font: Theme.bodyLarge.font
                            color: Theme.text
                        }
                    }
                    DiagnosticSelectableText {
                        objectName: "diagnosticDeliveryReportId"
                        width: parent.width
                        text: delivery.modelData.reportId
                    }
                    Row {
                        visible: delivery.modelData.pending
                        spacing: 8
                        TextButton {
                            objectName: "diagnosticDeliveryRetry"
                            visible: delivery.modelData.retryable
                            text: qsTr("Réessayer")
                            onClicked: delivery.retryRequested(delivery.modelData.reportId)
                        }
                        TextButton {
                            objectName: "diagnosticDeliveryCancel"
                            text: qsTr("Annuler l’envoi")
                            onClicked: delivery.cancelRequested(delivery.modelData.reportId)
                        }
                    }
                }
            }
        }
    }

    Component {
        id: repairQuestion
        ConfirmDialog {
            objectName: "diagnosticRepairQuestion"
            title: qsTr("Terminer la déconnexion ?")
            text: qsTr("Cette action réessaie l’arrêt du VPN et son nettoyage. Si elle réussit, le tunnel et ses protections sont retirés. Votre connexion Internet habituelle peut reprendre.")
            confirmLabel: qsTr("Terminer la déconnexion")
        }
    }
}
