import QtQuick
import KivoVpn.App

// The consent switch for automatic error reports: enabled only signed in, with a bound diagnostics
// session and no change under way; a change that could not be saved leaves a line under it.
Column {
    id: control

    required property AppController controller

    readonly property string userId: {
        const profile = controller.profile;
        return profile !== undefined && profile !== null ? profile.userId : "";
    }
    readonly property bool sessionBound: controller.diagnosticSessionBound
    readonly property bool consent: controller.diagnosticAutomaticConsent
    // False once the control is gone: a result that arrives after that changes nothing.
    property var alive: ({ value: true })
    Component.onDestruction: alive.value = false

    // The result counts only for the newest change of the account still signed in; the state
    // object drops any other.
    function change(enabled: bool) {
        const user = control.userId;
        const alive = control.alive;
        const generation = state.begin(user);
        control.controller.setDiagnosticAutomaticConsent(enabled).then(saved => {
            if (alive.value)
                state.finish(generation, user, saved === true);
        });
    }

    width: parent ? parent.width : implicitWidth
    onUserIdChanged: state.observe(userId)
    Component.onCompleted: state.observe(userId)

    DiagnosticsConsentState {
        id: state
    }

    SettingsSwitchRow {
        key: "settings-diagnostics-consent"
        iconName: "description"
        title: "Envoyer automatiquement les rapports d’erreurs importants"
        subtitle: "Codes d’erreur et contexte technique liés à votre compte. Conservation sur le serveur : 30 jours. Aucun journal brut ni historique de navigation."
        value: control.consent
        enabled: control.userId.length > 0 && control.sessionBound && !state.changing
        onChangeRequested: value => control.change(value)
    }

    SettingsMessageLine {
        objectName: "settings-diagnostics-consent-failure"
        leftPadding: 22
        rightPadding: 22
        message: state.failed
            ? "Ce choix n’a pas pu être enregistré. Il pourrait être perdu au redémarrage. Réessayez."
            : ""
    }
}
