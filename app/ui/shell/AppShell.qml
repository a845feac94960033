import QtQuick
import QtQuick.Controls
import QtQuick.Window
import KivoVpn.App

// The main window's content: the sidebar (or, narrow, a title bar and a drawer), the update and
// saved-session notices, the selected section's page, the window-wide shortcuts, and the gate that
// asks for a sign-in whenever the application may and must.
Item {
    id: shell

    required property AppController controller
    // The sign-in requests: isOpen(controller), merge(controller, required, resume) and
    // show(controller, required, resume) answering a task that ends with the dialog's run.
    property var signInRequests: SignInRequests

    // "Quitter KivoVPN" was chosen in a dialog: the holder asks for the exit confirmation.
    signal exitRequested()

    readonly property real textScale: Math.max(1, Environment.textScale)
    readonly property bool wide: width >= 1040 && textScale <= 1.35
    readonly property bool onScreen: visible && Window.window !== null && Window.window.visible

    property bool gateScheduled: false
    property bool resumeWanted: false
    property string dismissedUpdateVersion: ""

    readonly property var release: controller.updates.release
    readonly property string releaseVersion: release !== undefined && release !== null
                                             ? release.version : ""
    readonly property bool updateNoticeShown: releaseVersion.length > 0
        && releaseVersion !== dismissedUpdateVersion
        && (controller.updates.status === AppEnums.WindowsUpdateStatus.Available
            || controller.updates.status === AppEnums.WindowsUpdateStatus.Ready)


    objectName: "appShell"

    function needsAuthenticationGate(): bool {
        const c = controller;
        return onScreen && c.isInitialized && (c.profile === undefined || c.profile === null)
            && !c.savedSessionVerificationPending && !c.runtimeVerificationFailed
            && !c.requiresExplicitDisconnect && !c.runtimeOwnedByAnotherUser && !c.isBusy;
    }

    function requestOpen(): bool {
        return signInRequests !== null && signInRequests.isOpen(controller);
    }

    function scheduleAuthenticationGate() {
        if (!needsAuthenticationGate())
            return;
        if (controller.takeSignInPrompt())
            resumeWanted = true;
        if (requestOpen()) {
            signInRequests.merge(controller, true, resumeWanted);
            resumeWanted = false;
            return;
        }
        if (gateScheduled)
            return;
        gateScheduled = true;
        gateFrame.arm();
    }

    function checkGateAfterFrame() {
        gateScheduled = false;
        if (needsAuthenticationGate())
            openSignInDialog();
        else if (!requestOpen())
            resumeWanted = false;
    }

    function openSignInDialog() {
        const resume = resumeWanted;
        resumeWanted = false;
        if (signInRequests === null)
            return;
        signInRequests.show(controller, true, resume).then(() => {
            if (shell.onScreen)
                shell.scheduleAuthenticationGate();
        });
    }

    function choose(section: int) {
        controller.selectSection(section);
        drawer.close();
    }

    function openAccount() {
        accountDestination.open();
    }

    function showUpdatesDialog() {
        updatesDialog.open();
    }

    function showDiagnosticsDialog() {
        diagnosticsDialog.open();
    }

    Component.onCompleted: {
        Snack.host = snackHost;
        scheduleAuthenticationGate();
    }
    Component.onDestruction: {
        if (Snack.host === snackHost)
            Snack.host = null;
    }
    onOnScreenChanged: scheduleAuthenticationGate()

    Connections {
        target: shell.controller
        function onChanged() { shell.scheduleAuthenticationGate(); }
    }

    Connections {
        target: WebsiteOpener
        function onNotOpened(item: Item, message: string) { snackHost.show(message); }
    }

    // The dialogs the shell opens on top of its pages: the sign-in dialog each request asks for,
    // and the account's destination.
    SignInHost {
        controller: shell.controller
        snackBars: snackHost
        onWebsiteRequested: address => WebsiteOpener.open(shell, address)
        onUpdatesRequested: shell.showUpdatesDialog()
        onDiagnosticsRequested: shell.showDiagnosticsDialog()
        onExitRequested: shell.exitRequested()
    }

    AccountDestination {
        id: accountDestination

        controller: shell.controller
        showSignIn: () => shell.signInRequests.show(shell.controller, false, false)
        onExitRequested: shell.exitRequested()
        onWebsiteRequested: url => WebsiteOpener.open(shell, url)
        onSnackBarRequested: text => snackHost.show(text)
    }

    FrameWaiter {
        id: gateFrame
        window: shell.Window.window
        onPassed: shell.checkGateAfterFrame()
    }

    // This Qt's Shortcut takes a number for a standard key, not a chord: the chords are written as
    // text ("Ctrl+," is one chord, the comma its key).
    Shortcut {
        sequence: "Ctrl+1"
        context: Qt.WindowShortcut
        onActivated: shell.controller.selectSection(AppEnums.AppSection.Connection)
    }
    Shortcut {
        sequence: "Ctrl+2"
        context: Qt.WindowShortcut
        onActivated: shell.controller.selectSection(AppEnums.AppSection.Locations)
    }
    Shortcut {
        sequence: "Ctrl+,"
        context: Qt.WindowShortcut
        onActivated: shell.controller.selectSection(AppEnums.AppSection.Settings)
    }
    Shortcut {
        sequence: "Ctrl+F"
        context: Qt.WindowShortcut
        onActivated: shell.controller.selectSection(AppEnums.AppSection.Locations)
    }

    ShellSidebar {
        id: wideSidebar

        objectName: "sidebar"
        visible: shell.wide
        width: 220
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        controller: shell.controller
        onChosen: section => shell.controller.selectSection(section)
        onAccountPressed: shell.openAccount()
    }

    Rectangle {
        id: titleBar

        objectName: "titleBar"
        visible: !shell.wide
        height: visible ? 56 : 0
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        color: Theme.surface

        IconButton {
            objectName: "drawerButton"
            anchors.left: parent.left
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            iconName: "menu"
            onClicked: drawer.open()
        }
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4

            IconButton {
                objectName: "helpButton"
                iconName: "help_outline"
                toolTip: qsTr("Ouvrir l’aide")
                onClicked: shell.controller.selectSection(AppEnums.AppSection.Help)
            }
            IconButton {
                objectName: "compactAccountButton"
                iconName: shell.controller.profile !== undefined && shell.controller.profile !== null
                          || shell.controller.savedSessionVerificationPending ? "person" : "login"
                toolTip: qsTr("Mon compte")
                onClicked: shell.openAccount()
            }
        }
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: Environment.highContrast ? 1.5 : 1
            color: Environment.highContrast ? Theme.text : Theme.outlineVariant
        }
    }

    Drawer {
        id: drawer

        objectName: "drawer"
        width: 280
        height: shell.height
        edge: shell.LayoutMirroring.enabled ? Qt.RightEdge : Qt.LeftEdge
        interactive: !shell.wide
        background: Rectangle { color: SidebarPalette.background }

        ShellSidebar {
            anchors.fill: parent
            // A popup is not under the shell's items: it mirrors as the shell does.
            LayoutMirroring.enabled: shell.LayoutMirroring.enabled
            LayoutMirroring.childrenInherit: true
            controller: shell.controller
            inDrawer: true
            onChosen: section => shell.choose(section)
            onAccountPressed: {
                drawer.close();
                shell.openAccount();
            }
        }
    }

    // The notices above the page, then the page exactly as tall as the visible body.
    Flickable {
        id: body

        objectName: "body"
        anchors.left: shell.wide ? wideSidebar.right : parent.left
        anchors.right: parent.right
        anchors.top: titleBar.bottom
        anchors.bottom: parent.bottom
        clip: true
        contentWidth: width
        contentHeight: bodyColumn.height
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: bodyColumn

            width: body.width

            Rectangle {
                objectName: "updateNotice"
                visible: shell.updateNoticeShown
                width: parent.width
                height: visible ? Math.max(48, updateRow.implicitHeight + 16) : 0
                color: Theme.primaryContainer
                border.width: Environment.highContrast ? 1.5 : 0
                border.color: Theme.text

                Accessible.role: Accessible.AlertMessage
                Accessible.name: updateText.text

                Row {
                    id: updateRow

                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.leftMargin: 16
                    anchors.rightMargin: 8
                    spacing: 8

                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "system_update"
                        size: 22
                        color: Theme.primary
                    }
                    Text {
                        id: updateText

                        objectName: "updateNoticeText"
                        anchors.verticalCenter: parent.verticalCenter
                        width: updateRow.width - 22 - updatesButton.width - laterButton.width - 3 * 8
                        text: qsTr("Une nouvelle version est disponible.")
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignLeft
                        font: Theme.bodyMedium.font
                        color: Theme.text
                    }
                    TextButton {
                        id: updatesButton

                        objectName: "updateNoticeOpen"
                        anchors.verticalCenter: parent.verticalCenter
                        text: qsTr("Mises à jour")
                        onClicked: shell.showUpdatesDialog()
                    }
                    IconButton {
                        id: laterButton

                        objectName: "updateNoticeLater"
                        anchors.verticalCenter: parent.verticalCenter
                        iconName: "close"
                        toolTip: qsTr("Plus tard")
                        onClicked: shell.dismissedUpdateVersion = shell.releaseVersion
                    }
                }
            }

            // Shown from the controller's state: bound to the card's own visibility, which is
            // false while its holder is hidden, the holder would never show again.
            Item {
                width: parent.width
                height: visible ? savedNotice.height + 16 : 0
                visible: shell.controller.savedSessionVerificationPending

                NoticeCard {
                    id: savedNotice

                    objectName: "savedSessionNotice"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 16
                    anchors.bottomMargin: 0
                    iconName: "account_circle"
                    title: "Vérification du compte"
                    message: shell.controller.savedSessionMessage.length > 0
                             ? qsTr("Votre session est conservée. Réessayez sa vérification.")
                               + "\n" + qsTr(shell.controller.savedSessionMessage)
                             : "Votre session est conservée. Réessayez sa vérification."
                    actionLabel: "Réessayer"
                    actionEnabled: !shell.controller.isRecoveringSavedSession
                                   && !shell.controller.runtimeVerificationFailed
                                   && !shell.controller.requiresExplicitDisconnect
                                   && !shell.controller.isBusy
                    onActionTriggered: shell.controller.retrySavedSessionVerification()
                }
            }

            StackView {
                id: pages

                objectName: "pages"
                width: parent.width
                height: body.height
                clip: true

                readonly property int duration: Environment.reducedMotion ? 0 : 180

                // The section whose page is shown.
                property int shownSection: -1

                // The page being made over the next frames, so that no frame waits for all of it;
                // the shown page stays until it is ready, and one for a section left first goes
                // unseen.
                readonly property Incubation making: Incubation {
                    onReady: (object, key) => pages.enter(object as Item, key)
                }

                function show() {
                    const section = shell.controller.selectedSection;
                    if (section === making.key)
                        return;
                    making.drop();
                    if (section === shownSection)
                        return;
                    const properties = {
                        title: wideSidebar.sections[section].label,
                        visible: false,
                        // Made at the view's size, so its texts are laid out once.
                        width: Qt.binding(() => pages.width),
                        height: Qt.binding(() => pages.height)
                    };
                    const page = shell.pageOf(section);
                    if (page !== sectionPage)
                        properties.controller = shell.controller;
                    // The first page shows with the window: it is made at once.
                    making.make(page, pages, properties,
                                shownSection < 0 ? Qt.Synchronous : Qt.Asynchronous, section);
                }

                function enter(item: Item, section: int) {
                    if (item === null)
                        return;
                    const first = shownSection < 0;
                    shownSection = section;
                    // Hidden while it was made, so that no half-made page ever showed.
                    item.visible = true;
                    if (first)
                        push(item, {}, StackView.Immediate);
                    else
                        replace(currentItem, item, {},
                                Environment.reducedMotion ? StackView.Immediate
                                                          : StackView.ReplaceTransition);
                    // The connection page's subscription hero leads to the account.
                    const connection = item as ConnectionPage;
                    if (connection) {
                        connection.accountRequested.connect(shell.openAccount);
                        connection.exitRequested.connect(shell.exitRequested);
                    }
                }

                Component.onCompleted: show()

                replaceEnter: Transition {
                    NumberAnimation { property: "opacity"; from: 0; to: 1; duration: pages.duration }
                }
                replaceExit: Transition {
                    NumberAnimation { property: "opacity"; from: 1; to: 0; duration: pages.duration }
                }

                Connections {
                    target: shell.controller
                    function onChanged() { pages.show(); }
                }
            }
        }
    }

    // Each section's screen, made when chosen and gone when left (the view hands back a page it
    // did not make); a section without one shows an empty frame titled with the section.
    function pageOf(section: int): Component {
        switch (section) {
        case AppEnums.AppSection.Connection:
            return connectionPage;
        case AppEnums.AppSection.Locations:
            return locationsPage;
        case AppEnums.AppSection.Devices:
            return devicesPage;
        case AppEnums.AppSection.Settings:
            return settingsPage;
        case AppEnums.AppSection.Help:
            return diagnosticsPage;
        default:
            return sectionPage;
        }
    }

    Component {
        id: connectionPage
        ConnectionPage { StackView.onRemoved: destroy() }
    }
    Component {
        id: locationsPage
        LocationsPage { StackView.onRemoved: destroy() }
    }
    Component {
        id: devicesPage
        DevicesPage { StackView.onRemoved: destroy() }
    }
    Component {
        id: settingsPage
        SettingsPage { StackView.onRemoved: destroy() }
    }
    Component {
        id: diagnosticsPage
        DiagnosticsPage { StackView.onRemoved: destroy() }
    }
    Component {
        id: sectionPage
        PageLayout {
            objectName: "page"
            StackView.onRemoved: destroy()
        }
    }

    UpdatesDialog {
        id: updatesDialog
        parent: Overlay.overlay
        controller: shell.controller
    }

    DiagnosticsDialog {
        id: diagnosticsDialog
        parent: Overlay.overlay
        controller: shell.controller
    }

    SnackBarHost {
        id: snackHost
    }
}
