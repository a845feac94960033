import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import KivoVpn.App

// The sign-in dialog of one request: the browser or an e-mail and password. It closes with true
// once signed in; it cannot be dismissed while the request requires a sign-in or a sign-in runs.
DialogFrame {
    id: dialog

    required property AppController controller
    required property SignInRequest request

    // Closed with this answer; dismissed, the answer is no.
    signal done(bool signedIn)
    signal websiteRequested(string address)
    signal updatesRequested()
    signal diagnosticsRequested()
    signal exitRequested()

    readonly property bool authenticationRequired: request ? request.authenticationRequired : true
    readonly property bool compact: parent ? parent.height < 700 : false
    readonly property bool idleBrowser: controller.browserSignInStatus
                                         === AppEnums.BrowserSignInStatus.Idle
    property bool answered: false

    objectName: "signInDialog"
    modal: true
    anchors.centerIn: parent
    width: Math.min(420, parent ? parent.width - 48 : 420)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)
    contentHeight: column.implicitHeight
    // The barrier closes only a cancellable dialog with no browser sign-in; Escape only one that
    // is not busy.
    closePolicy: (authenticationRequired ? Popup.NoAutoClose
                  : ((idleBrowser ? Popup.CloseOnPressOutside : Popup.NoAutoClose)
                     | (state.busy ? Popup.NoAutoClose : Popup.CloseOnEscape)))
    leftPadding: 24
    rightPadding: 24
    topPadding: compact ? 12 : 20
    bottomPadding: compact ? 12 : 20

    function answer(signedIn) {
        if (answered)
            return;
        answered = true;
        done(signedIn);
    }

    function submit() {
        state.submit(emailField.text, passwordField.text);
    }

    onOpened: emailField.forceActiveFocus()
    onClosed: answer(false)

    SignInDialogState {
        id: state
        controller: dialog.controller
        onFinished: signedIn => {
            dialog.answer(signedIn);
            dialog.close();
        }
        onErrorRaised: scrollToError.restart()
    }

    // The new error line, centred once the next frame laid it out.
    Timer {
        id: scrollToError
        interval: 0
        onTriggered: {
            const line = state.browserActive ? problemLine : errorLine;
            if (line.visible)
                scroller.contentY = Math.max(0, Math.min(scroller.contentHeight - scroller.height,
                    line.mapToItem(column, 0, 0).y - (scroller.height - line.height) / 2));
        }
    }

    // The fields go empty, then away, with the dialog; its attempts end with it.
    Component.onDestruction: {
        state.release();
        passwordField.clear();
        emailField.clear();
    }

    // A popup's parts do not inherit the root's mirroring: each part takes it from the language.
    header: Row {
        LayoutMirroring.enabled: Texts.rightToLeft
        spacing: 14
        leftPadding: 24
        rightPadding: 24
        topPadding: dialog.compact ? 20 : 24

        Rectangle {
            width: 40
            height: 40
            radius: 10
            color: Theme.primaryContainer
            Icon {
                anchors.centerIn: parent
                name: "login"
                color: Theme.primary
            }
        }
        Text {
            objectName: "signInTitle"
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("Se connecter")
            textFormat: Text.PlainText
            font: Theme.titleLarge.font
            color: Theme.text
        }
    }

    // A child rather than the content item, which is made late: the form's fields are named here.
    Flickable {
        id: scroller

        anchors.fill: parent
        objectName: "signInScroller"
        clip: true
        contentWidth: width
        contentHeight: column.implicitHeight
        implicitHeight: column.implicitHeight
        boundsBehavior: Flickable.StopAtBounds

        // Only when the content is taller than the dialog can show.
        ScrollBar.vertical: ScrollBar {
            id: scrollBar
            objectName: "signInScrollBar"
            visible: scroller.contentHeight > scroller.height
        }

        // The content mirrors; the scroll bar keeps to the right, where it has its strip.
        Column {
            id: column

            LayoutMirroring.enabled: Texts.rightToLeft
            LayoutMirroring.childrenInherit: true
            // The scroll bar, when there is one, gets its own strip beside the rows.
            width: scroller.width - (scrollBar.visible ? scrollBar.width : 0)
            spacing: 0

            Text {
                objectName: "signInIntroduction"
                width: parent.width
                text: qsTr("Utilisez votre compte KivoVPN. La création de compte se fait sur le Web.")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.bodyMedium.font
                color: Theme.mutedText
            }
            Item { width: 1; height: dialog.compact ? 12 : 20 }

            // The browser's wait.
            Column {
                objectName: "browserWaitingCard"
                width: parent.width
                visible: state.browserActive
                spacing: 10

                // As wide as the card, so that mirrored it starts at the card's other side.
                Row {
                    width: parent.width
                    spacing: 10
                    BusyIndicator {
                        id: waitingRing
                        width: 24
                        height: 24
                        running: parent.visible
                    }
                    Text {
                        objectName: "browserWaitingHeading"
                        anchors.verticalCenter: parent.verticalCenter
                        // A long heading wraps rather than running past the card.
                        width: parent.width - waitingRing.width - parent.spacing
                        wrapMode: Text.Wrap
                        text: qsTr(dialog.controller.browserSignInStatus
                                   === AppEnums.BrowserSignInStatus.OpeningBrowser
                                   ? "Ouverture du navigateur…"
                                   : state.committing ? "Finalisation de la connexion…"
                                                      : "Connexion dans le navigateur")
                        textFormat: Text.PlainText
                        font: Theme.titleLarge.font
                        color: Theme.text
                        Accessible.role: Accessible.AlertMessage
                        Accessible.name: text
                    }
                }
                Text {
                    objectName: "browserWaitingText"
                    width: parent.width
                    text: qsTr(state.committing
                               ? "Votre compte est en cours de vérification."
                               : "Terminez la connexion dans votre navigateur. KivoVPN vous connectera automatiquement.")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Theme.bodyMedium.font
                    color: Theme.mutedText
                }
                Text {
                    id: problemLine

                    objectName: "browserProblem"
                    width: parent.width
                    text: qsTr(dialog.controller.browserSignInMessage.length > 0
                               ? dialog.controller.browserSignInMessage : state.error)
                    visible: text.length > 0
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Theme.bodyMedium.font
                    color: Theme.error
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                Flow {
                    width: parent.width
                    spacing: 8
                    visible: !state.committing
                    OutlinedButton {
                        objectName: "reopenBrowserButton"
                        text: qsTr("Ouvrir à nouveau le navigateur")
                        enabled: dialog.controller.browserSignInStatus
                                 !== AppEnums.BrowserSignInStatus.OpeningBrowser && !state.reopening
                        onClicked: state.reopenBrowser()
                    }
                    TextButton {
                        objectName: "cancelBrowserButton"
                        text: qsTr("Annuler la connexion")
                        onClicked: state.cancelBrowserSignIn()
                    }
                }
            }

            // The e-mail form.
            Column {
                objectName: "emailForm"
                width: parent.width
                visible: !state.browserActive
                spacing: 0

                OutlinedButton {
                    objectName: "browserSignInButton"
                    width: parent.width
                    text: qsTr("Continuer dans le navigateur")
                    enabled: !state.busy
                    onClicked: {
                        // The fields give up the keyboard while the browser works.
                        column.forceActiveFocus();
                        state.signInWithBrowser();
                    }
                }
                Item { width: 1; height: dialog.compact ? 12 : 18 }
                Row {
                    width: parent.width
                    spacing: 12
                    Rectangle {
                        width: (parent.width - separator.width) / 2 - 12
                        height: 1
                        anchors.verticalCenter: parent.verticalCenter
                        color: Theme.outlineVariant
                    }
                    Text {
                        id: separator
                        objectName: "emailSeparator"
                        text: qsTr("ou par e-mail")
                        textFormat: Text.PlainText
                        font: Theme.smallText.font
                        color: Theme.mutedText
                    }
                    Rectangle {
                        width: (parent.width - separator.width) / 2 - 12
                        height: 1
                        anchors.verticalCenter: parent.verticalCenter
                        color: Theme.outlineVariant
                    }
                }
                Item { width: 1; height: dialog.compact ? 12 : 18 }
                FilledTextField {
                    id: emailField

                    objectName: "emailField"
                    width: parent.width
                    label: qsTr("Adresse e-mail")
                    enabled: !state.busy
                    inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                    // An address reads left to right whatever the language.
                    LayoutMirroring.enabled: false
                    horizontalAlignment: TextInput.AlignLeft
                    Keys.onReturnPressed: passwordField.forceActiveFocus()
                    Keys.onEnterPressed: passwordField.forceActiveFocus()
                }
                Item { width: 1; height: dialog.compact ? 12 : 14 }
                FilledTextField {
                    id: passwordField

                    objectName: "passwordField"
                    width: parent.width
                    label: qsTr("Mot de passe")
                    enabled: !state.busy
                    echoMode: TextInput.Password
                    passwordCharacter: "•"
                    inputMethodHints: Qt.ImhHiddenText | Qt.ImhSensitiveData
                                      | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    Keys.onReturnPressed: dialog.submit()
                    Keys.onEnterPressed: dialog.submit()
                }
            }

            Text {
                id: errorLine

                objectName: "signInError"
                width: parent.width
                topPadding: 12
                text: qsTr(state.error)
                visible: !state.browserActive && state.error.length > 0
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.bodyMedium.font
                color: Theme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }

            Item { width: 1; height: dialog.compact ? 12 : 20 }
            Rectangle {
                width: parent.width
                height: 1
                color: Theme.outlineVariant
            }
            Item { width: 1; height: dialog.compact ? 2 : 6 }
            Flow {
                width: parent.width
                spacing: 4
                TextButton {
                    objectName: "registerLink"
                    text: qsTr("Créer un compte sur le Web")
                    enabled: !state.busy
                    onClicked: dialog.websiteRequested(BrandConfig.portalRegister)
                }
                TextButton {
                    objectName: "updatesLink"
                    text: qsTr("Mises à jour")
                    enabled: !state.busy
                    onClicked: dialog.updatesRequested()
                }
                TextButton {
                    objectName: "diagnosticsLink"
                    text: qsTr("Diagnostic local")
                    enabled: !state.busy
                    onClicked: dialog.diagnosticsRequested()
                }
            }
        }
    }

    footer: Flow {
        LayoutMirroring.enabled: Texts.rightToLeft
        spacing: 8
        leftPadding: 24
        rightPadding: 24
        topPadding: dialog.compact ? 0 : 8
        bottomPadding: dialog.compact ? 16 : 24
        layoutDirection: Qt.RightToLeft

        FilledButton {
            objectName: "signInButton"
            visible: !state.browserActive
            enabled: !state.submitting
            text: qsTr(state.submitting ? "Connexion…" : "Se connecter")
            leftPadding: state.submitting ? 48 : 22
            onClicked: dialog.submit()

            BusyIndicator {
                objectName: "signInProgress"
                visible: state.submitting
                running: visible
                width: 22
                height: 22
                x: 16
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        TextButton {
            objectName: "cancelSignInButton"
            visible: !dialog.authenticationRequired && !state.browserActive
            enabled: !state.submitting
            text: qsTr("Annuler")
            onClicked: dialog.close()
        }
        TextButton {
            objectName: "quitButton"
            text: qsTr("Quitter KivoVPN")
            enabled: !state.busy
            onClicked: dialog.exitRequested()
        }
    }
}
