import QtQuick
import QtQuick.Window
import KivoVpn.App

// The connection section's screen: the status panel and its summary in one framed card, then at
// most the server-change notice and one more notice, the enrollment issue's card or the
// controller's message. Everything shown is the controller's; the page keeps only the clock.
PageLayout {
    id: page

    required property AppController controller

    // The subscription hero's action: the shell opens the account's destination.
    signal accountRequested()
    // "Quitter KivoVPN" was chosen in a dialog the issue card opened.
    signal exitRequested()

    readonly property var issue: controller.deviceEnrollmentIssue

    objectName: "page"
    maximumContentWidth: 1040
    centred: true
    subtitle: connectionView.showsSubtitle ? "Choisissez un emplacement et activez le VPN." : ""

    // The shell names the page after its section; this one has a title of its own.
    Binding {
        target: page
        property: "title"
        value: "Connexion VPN"
    }

    ConnectionView {
        id: connectionView
        objectName: "connection-view"
        controller: page.controller
        window: page.Window.window
    }

    // The primary action; what it leads to ends on its own, and the page acts on no result.
    function runPrimaryAction() {
        switch (connectionView.primaryRequest) {
        case ConnectionView.Request.OpenAccount:
            page.accountRequested();
            break;
        case ConnectionView.Request.RetryRuntimeVerification:
            page.controller.retryRuntimeVerification();
            break;
        case ConnectionView.Request.RetrySavedSessionVerification:
            page.controller.retrySavedSessionVerification();
            break;
        case ConnectionView.Request.SignIn:
            SignInRequests.show(page.controller, false, true);
            break;
        default:
            page.controller.quickConnect();
            break;
        }
    }

    Column {
        width: parent.width
        spacing: 12

        Rectangle {
            id: panel

            objectName: "connection-control-panel"
            width: parent.width
            height: cardColumn.height
            radius: 8
            color: Theme.surface
            clip: true

            Column {
                id: cardColumn

                width: parent.width

                ConnectionHero {
                    width: parent.width
                    height: implicitHeight
                    view: connectionView
                    onActionTriggered: page.runPrimaryAction()
                }
                ConnectionSummary {
                    width: parent.width
                    height: implicitHeight
                    view: connectionView
                    onLocationRequested: page.controller.selectSection(AppEnums.AppSection.Locations)
                }
            }

            // The frame over both, so the dark panel's corners follow it.
            Rectangle {
                anchors.fill: parent
                radius: panel.radius
                color: "transparent"
                border.width: Environment.highContrast ? 1.5 : 1
                border.color: Environment.highContrast ? Theme.text : Theme.outlineVariant
            }
        }

        NoticeCard {
            objectName: "connection-migration-notice"
            visible: connectionView.migrationShown
            width: parent.width
            iconName: connectionView.migrationIcon
            title: connectionView.migrationTitle
            message: connectionView.migrationMessage
            actionLabel: connectionView.migrationRefreshOffered ? "Actualiser le suivi" : ""
            actionEnabled: connectionView.migrationRefreshEnabled
            onActionTriggered: page.controller.pollLocationMigrationNow()
        }

        // The enrollment issue's card; the subscription hero tells that one itself.
        DeviceEnrollmentIssueCard {
            visible: connectionView.noticeKind === ConnectionView.Notice.IssueCard
            width: parent.width
            controller: page.controller
            issue: page.issue ?? { kind: AppEnums.DeviceEnrollmentIssueKind.UnknownIssue,
                                   title: "", message: "" }
            onExitRequested: page.exitRequested()
        }

        NoticeCard {
            objectName: "connection-message-notice"
            visible: connectionView.noticeKind === ConnectionView.Notice.Progress
                     || connectionView.noticeKind === ConnectionView.Notice.Attention
            width: parent.width
            iconName: connectionView.noticeIcon
            title: connectionView.noticeTitle
            message: connectionView.noticeWindowsError === undefined
                     ? connectionView.noticeText
                     : qsTr(connectionView.noticeText) + "\n"
                       + Texts.fill(qsTr("Code Windows : {code}"),
                                    { code: String(connectionView.noticeWindowsError) })
            actionLabel: connectionView.noticeAction
            onActionTriggered: page.controller.selectSection(AppEnums.AppSection.Help)
        }
    }
}
