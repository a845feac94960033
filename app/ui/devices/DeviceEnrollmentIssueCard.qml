import QtQuick
import KivoVpn.App

// The card of a refused device enrollment: the issue's title and message and the one action its
// kind offers. A retry is offered only while the controller could run one. Every step after a
// dialog or a wait checks that the card is still shown.
Item {
    id: card

    required property AppController controller
    // A DeviceEnrollmentIssue record.
    required property var issue

    // "Quitter KivoVPN" was chosen in the account dialog this card opened.
    signal exitRequested()

    readonly property int kind: issue.kind
    readonly property int action: DevicesPresentation.issueAction(kind,
                                                                  controller.canRetryConnection)

    // Cleared when the card goes: continuations then stop.
    property var alive: ({ value: true })
    Component.onDestruction: alive.value = false

    objectName: "device-enrollment-issue"
    implicitWidth: notice.implicitWidth
    implicitHeight: notice.implicitHeight

    function run() {
        const c = controller;
        switch (action) {
        case DevicesPresentation.SignIn:
            SignInRequests.show(c, false, false);
            break;
        case DevicesPresentation.VerifyEmail:
            WebsiteOpener.open(card, BrandConfig.portalVerifyEmail);
            break;
        case DevicesPresentation.OpenAccount:
            account.open();
            break;
        case DevicesPresentation.ManageDevices:
            c.selectSection(AppEnums.AppSection.Devices);
            break;
        case DevicesPresentation.ManageOnWeb:
            WebsiteOpener.open(card, BrandConfig.portalDashboard);
            break;
        case DevicesPresentation.ResetIdentity:
            confirmIdentityReset();
            break;
        case DevicesPresentation.RetryConnection:
            c.retryConnection();
            break;
        case DevicesPresentation.RenewOpenVpnProfile:
            c.renewOpenVpnProfile();
            break;
        case DevicesPresentation.OpenSettings:
            c.selectSection(AppEnums.AppSection.Settings);
            break;
        case DevicesPresentation.ShowNodeOptions:
            showNodeUnavailableDialog();
            break;
        case DevicesPresentation.ChooseLocation:
            c.selectSection(AppEnums.AppSection.Locations);
            break;
        default:
            break;
        }
    }

    function showNodeUnavailableDialog() {
        const alive = card.alive;
        const c = controller;
        const dialog = nodeDialog.createObject(card, { retryOffered: c.canRetryConnection });
        dialog.choose().then(choice => {
            dialog.destroy();
            if (!alive.value)
                return;
            if (choice === "location")
                c.selectSection(AppEnums.AppSection.Locations);
            else if (choice === "retry")
                c.retryConnection();
        });
    }

    function confirmIdentityReset() {
        const alive = card.alive;
        const c = controller;
        const dialog = questionDialog.createObject(card, {
            objectName: "identityResetDialog",
            title: qsTr("Créer une nouvelle identité VPN ?"),
            text: "Le tunnel VPN sera déconnecté et l’identité VPN locale actuelle sera supprimée. Une nouvelle identité sera créée pour ce compte uniquement.",
            confirmLabel: "Continuer"
        });
        dialog.ask().then(yes => {
            dialog.destroy();
            if (yes === true && alive.value)
                c.retryAfterIdentityReset();
        });
    }

    NoticeCard {
        id: notice

        width: card.width
        height: card.height
        iconName: "info"
        title: card.issue.title
        message: card.issue.message
        actionLabel: DevicesPresentation.issueActionLabel(card.kind,
                                                          card.controller.canRetryConnection)
        onActionTriggered: card.run()
    }

    AccountDestination {
        id: account

        controller: card.controller
        showSignIn: () => SignInRequests.show(card.controller, false, false)
        onWebsiteRequested: url => WebsiteOpener.open(card, url)
        onSnackBarRequested: text => Snack.show(text)
        onExitRequested: card.exitRequested()
    }

    Component {
        id: nodeDialog
        NodeUnavailableDialog { }
    }
    Component {
        id: questionDialog
        DeviceQuestionDialog { }
    }
}
