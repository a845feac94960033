import QtQuick
import KivoVpn.App

// Where the account entry leads: a retry of the saved session's check, the sign-in dialog, or the
// account dialog and what it ends with. Every step after a wait checks that this item is still
// there and that the account is still the one the user acted on, so a dialog opened for one
// account never signs out another.
Item {
    id: destination

    required property AppController controller

    // What the holder does for it: the sign-in dialog, the exit confirmation, a web page, a snack
    // bar (the text a catalogue key). The sign-in request gives a promise-like task or nothing.
    property var showSignIn: null
    signal exitRequested()
    signal websiteRequested(string url)
    signal snackBarRequested(string text)

    // Cleared when the item goes: continuations then stop.
    property var alive: ({ value: true })
    Component.onDestruction: alive.value = false

    function signedInUserId() {
        const profile = controller.profile;
        return profile !== undefined && profile !== null ? profile.userId : "";
    }

    function awaited(task) {
        return new Promise(resolve => {
            if (task && typeof task.then === "function")
                task.then(value => resolve(value));
            else
                resolve(task);
        });
    }

    // Resolves when the chosen action is done.
    function open() {
        const alive = destination.alive;
        const profile = controller.profile;
        const userId = profile !== undefined && profile !== null ? profile.userId : "";
        if (controller.savedSessionVerificationPending)
            return awaited(controller.retrySavedSessionVerification()).then(() => {});
        if (userId.length === 0)
            return awaited(showSignIn ? showSignIn() : undefined).then(() => {});
        return new Promise(resolve => {
            const dialog = accountDialog.createObject(destination, {
                controller: controller, userId: userId, email: profile.email
            });
            dialog.websiteRequested.connect(url => destination.websiteRequested(url));
            dialog.finished.connect(result => {
                dialog.destroy();
                if (!alive.value)
                    return resolve();
                finishWith(result, userId, alive).then(() => resolve());
            });
            dialog.open();
        });
    }

    function finishWith(result, userId, alive) {
        if (result === "quit") {
            exitRequested();
            return Promise.resolve();
        }
        if (result !== "signOut" || signedInUserId() !== userId)
            return Promise.resolve();
        const confirmed = controller.requiresExplicitDisconnect || controller.isBusy
            ? confirmSignOut() : Promise.resolve(true);
        return confirmed.then(yes => {
            if (yes !== true || !alive.value || signedInUserId() !== userId)
                return;
            const before = controller.message;
            return awaited(controller.signOut()).then(() => {
                if (!alive.value)
                    return;
                // Only a message the sign-out itself set says it did not complete; an older one
                // says nothing of it.
                const message = controller.message;
                if (signedInUserId().length > 0 && message.length > 0 && message !== before)
                    snackBarRequested(message);
            });
        });
    }

    function confirmSignOut() {
        const dialog = confirmDialog.createObject(destination, {
            title: qsTr("Se déconnecter du compte ?"),
            text: qsTr("Cette action ferme votre session et demande l’arrêt du VPN."),
            confirmLabel: qsTr("Se déconnecter du compte")
        });
        return dialog.ask().then(yes => {
            dialog.destroy();
            return yes;
        });
    }

    Component {
        id: accountDialog
        AccountDialog {}
    }
    Component {
        id: confirmDialog
        ConfirmDialog {}
    }
}
