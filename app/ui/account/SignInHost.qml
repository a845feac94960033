import QtQuick
import KivoVpn.App

// Opens the sign-in dialog each new request for its controller asks for, answers the request with
// the dialog's result, and says "signed in" on the snack bars it is given.
Item {
    id: host

    required property AppController controller
    // Where "signed in" shows.
    required property SnackBarHost snackBars

    signal websiteRequested(string address)
    signal updatesRequested()
    signal diagnosticsRequested()
    signal exitRequested()

    objectName: "signInHost"
    anchors.fill: parent

    function present(request: SignInRequest) {
        const dialog = dialogComponent.createObject(host, {
            controller: host.controller,
            request: request
        }) as SignInDialog;
        dialog.done.connect(signedIn => {
            request.signedIn.connect(() => host.snackBars.show("Vous êtes connecté à KivoVPN."));
            request.finish(signedIn);
            dialog.destroy();
        });
        dialog.websiteRequested.connect(host.websiteRequested);
        dialog.updatesRequested.connect(host.updatesRequested);
        dialog.diagnosticsRequested.connect(host.diagnosticsRequested);
        dialog.exitRequested.connect(host.exitRequested);
        dialog.open();
    }

    Connections {
        target: SignInRequests
        function onOpened(request) {
            if (request.controller === host.controller)
                host.present(request);
        }
    }

    Component {
        id: dialogComponent

        SignInDialog { }
    }
}
