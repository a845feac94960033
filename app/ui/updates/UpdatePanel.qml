import QtQuick
import QtQuick.Controls
import KivoVpn.App

// The card through which the user checks for, downloads and installs a new version: the status
// line, the release, the error box and the buttons, all read from the controller's update
// controller. It keeps nothing of its own; the install asks first.
Card {
    id: panel

    required property AppController controller

    // False once the panel is gone: a question answered after that installs nothing.
    property var alive: ({ value: true })
    Component.onDestruction: alive.value = false

    readonly property WindowsUpdateController updates: controller.updates
    readonly property var environment: updates.environment
    readonly property var release: updates.release
    readonly property bool environmentKnown: environment !== undefined && environment !== null
    readonly property bool releaseKnown: release !== undefined && release !== null
    readonly property color statusColour: view.statusTone === UpdatePanelView.Success
        ? Theme.success
        : view.statusTone === UpdatePanelView.Error ? Theme.error : Theme.mutedText

    objectName: "updatePanel"
    padding: 22

    UpdatePanelView {
        id: view
        updates: panel.updates
        mayInstall: panel.controller.canInstallUpdate
        installMessage: panel.controller.updateMessage
        language: Texts.language
    }

    function confirmInstall() {
        if (!updates.canAutomaticallyUpdate)
            return;
        const alive = panel.alive;
        const dialog = installDialog.createObject(panel);
        dialog.ask().then(yes => {
            dialog.destroy();
            if (yes === true && alive.value)
                panel.controller.installPreparedUpdate();
        });
    }

    function openOfficialWebsite() {
        // The site's pages go by language alone ("pt" for "pt-BR").
        const code = Texts.languageTag.split("-")[0];
        WebsiteOpener.open(panel, BrandConfig.website(code));
    }

    Column {
        id: column

        width: panel.availableWidth
        spacing: 14

        Row {
            id: header

            width: parent.width
            spacing: 14

            Rectangle {
                width: 40
                height: 40
                radius: 8
                color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.14)

                Icon {
                    anchors.centerIn: parent
                    name: "system_update"
                    color: Theme.accent
                }
            }

            Column {
                width: header.width - 54
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2

                Text {
                    objectName: "updateTitle"
                    width: parent.width
                    text: qsTr("Mises à jour")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Theme.titleLarge.font
                    color: Theme.text
                }
                Text {
                    objectName: "updateCurrentVersion"
                    width: parent.width
                    visible: panel.environmentKnown
                    text: panel.environmentKnown
                        ? Texts.fill(qsTr("Version actuelle : {version}"),
                                     { version: panel.environment.version })
                        : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Theme.bodyMedium.font
                    color: Theme.mutedText
                }
            }
        }

        Rectangle {
            width: parent.width
            height: 1
            color: Theme.outlineVariant
        }

        Row {
            id: statusRow

            width: parent.width
            spacing: 10

            Icon {
                objectName: "updateStatusIcon"
                name: view.statusIcon
                size: 22
                color: panel.statusColour
            }
            Text {
                objectName: "updateStatusText"
                width: statusRow.width - 32
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr(view.statusText)
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.bodyLarge.font
                color: Theme.text
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
        }

        Text {
            objectName: "updateUnavailableLine"
            width: parent.width
            visible: panel.environmentKnown
                     && panel.environment.installationMode === AppEnums.WindowsInstallationMode.Unavailable
            text: qsTr("Le type d’installation ne peut pas être vérifié. Le téléchargement et l’installation des mises à jour sont désactivés.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodyMedium.font
            color: Theme.mutedText
        }

        Text {
            objectName: "updateManualLine"
            width: parent.width
            visible: panel.updates.requiresManualInstallation
            text: qsTr("Cette mise à jour nécessite une installation manuelle depuis le site KivoVPN.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodyMedium.font
            color: Theme.mutedText
        }

        ProgressBar {
            objectName: "updateProgress"
            width: parent.width
            visible: panel.updates.busy
            indeterminate: true
        }

        Column {
            width: parent.width
            spacing: 8
            visible: panel.releaseKnown
                     && panel.updates.status !== AppEnums.WindowsUpdateStatus.NoUpdate

            Text {
                objectName: "updateAvailableVersion"
                width: parent.width
                text: panel.releaseKnown
                    ? Texts.fill(qsTr("Version disponible : {version}"),
                                 { version: panel.release.version })
                    : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.bodyMedium.font
                color: Theme.text
            }

            Rectangle {
                objectName: "updateReleaseNotesBox"
                width: parent.width
                height: Math.min(160, notes.implicitHeight + 20)
                visible: panel.releaseKnown && panel.release.releaseNotes.length > 0
                radius: 6
                color: Theme.lowestContainer
                border.width: 1
                border.color: Theme.outlineVariant

                Flickable {
                    id: notesScroll

                    objectName: "updateReleaseNotesScroll"
                    anchors.fill: parent
                    anchors.margins: 10
                    contentHeight: notes.implicitHeight
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar { }

                    TextEdit {
                        id: notes

                        objectName: "updateReleaseNotes"
                        // The scroll bar's room at the end, on the left in a right-to-left
                        // language.
                        x: Texts.rightToLeft ? 20 : 0
                        width: notesScroll.width - 20
                        text: panel.releaseKnown ? panel.release.releaseNotes : ""
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        font: Theme.bodyMedium.font
                        color: Theme.text
                        selectionColor: Theme.primaryContainer
                        selectedTextColor: Theme.text
                    }
                }
            }
        }

        Rectangle {
            objectName: "updateErrorBox"
            width: parent.width
            height: errorColumn.implicitHeight + 24
            visible: view.errorBox !== UpdatePanelView.NoBox
            radius: 6
            color: Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.10)
            Accessible.role: Accessible.AlertMessage
            Accessible.name: errorText.text

            Column {
                id: errorColumn

                x: 12
                y: 12
                width: parent.width - 24
                spacing: 10

                Text {
                    id: errorText

                    objectName: "updateErrorText"
                    width: parent.width
                    text: qsTr(view.errorText)
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Theme.bodyMedium.font
                    color: Theme.error
                }
                TextEdit {
                    objectName: "updateDiagnostics"
                    width: parent.width
                    visible: view.diagnostics.length > 0
                    text: view.diagnostics
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    // Codes read the same way in every language.
                    LayoutMirroring.enabled: false
                    horizontalAlignment: TextEdit.AlignLeft
                    font: Theme.smallText.font
                    color: Theme.error
                    selectionColor: Theme.primaryContainer
                    selectedTextColor: Theme.text
                }
            }
        }

        Rectangle {
            width: parent.width
            height: 1
            visible: view.checkShown
            color: Theme.outlineVariant
        }

        Flow {
            objectName: "updateButtons"
            width: parent.width
            visible: view.checkShown
            spacing: 12

            OutlinedButton {
                objectName: "updateCheck"
                iconName: "refresh"
                text: qsTr("Rechercher une mise à jour")
                enabled: view.checkEnabled
                onClicked: panel.updates.checkForUpdates()
            }
            OutlinedButton {
                objectName: "updateWebsite"
                iconName: "open_in_new"
                text: qsTr("Ouvrir le site KivoVPN")
                visible: view.websiteShown
                enabled: view.websiteEnabled
                onClicked: panel.openOfficialWebsite()
            }
            FilledButton {
                objectName: "updateDownload"
                iconName: "file_download"
                text: qsTr("Télécharger la mise à jour")
                visible: view.downloadShown
                onClicked: panel.updates.prepareUpdate()
            }
            FilledButton {
                objectName: "updateInstall"
                iconName: "update"
                text: qsTr("Installer maintenant")
                visible: view.installShown
                enabled: view.installEnabled
                onClicked: panel.confirmInstall()
            }
        }

        Text {
            objectName: "updateFinishVpnLine"
            width: parent.width
            visible: view.finishVpnOperationShown
            text: qsTr("Terminez l’opération VPN en cours avant de mettre à jour.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodyMedium.font
            color: Theme.mutedText
        }
    }

    Component {
        id: installDialog
        UpdateInstallDialog { }
    }
}
