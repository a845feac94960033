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
    // No diagnostics session reaches the screens yet: the switch shows consent off and cannot be
    // changed until one does.
    readonly property bool sessionBound: false
    readonly property bool consent: false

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
