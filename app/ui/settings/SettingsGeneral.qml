import QtQuick
import KivoVpn.App

// The "general" category: appearance and language, then Windows.
SettingsContent {
    id: content

    required property AppController controller

    category: "general"

    SettingsPanel {
        width: parent.width
        iconName: "palette"
        title: "Général"
        description: "Apparence, langue et intégration à Windows."

        Column {
            width: parent.width
            spacing: 20

            Column {
                width: parent.width
                spacing: 8

                Text {
                    width: parent.width
                    text: qsTr("Apparence")
                    textFormat: Text.PlainText
                    font: Theme.labelLarge.font
                    color: Theme.text
                }
                SettingsSegmentedControl {
                    key: "settings-theme"
                    selected: content.controller.themeMode
                    segments: [
                        { value: AppEnums.ThemeMode.Light, label: "Clair", icon: "light_mode" },
                        { value: AppEnums.ThemeMode.Dark, label: "Sombre", icon: "dark_mode" },
                        { value: AppEnums.ThemeMode.System, label: "Système", icon: "brightness_auto" }
                    ]
                    onChosen: value => content.controller.setTheme(value)
                }
            }

            SettingsLanguageField {
                controller: content.controller
            }
        }
    }

    SettingsPanel {
        width: parent.width
        iconName: "computer"
        title: "Windows"
        description: "Démarrage et notifications."
        flush: true

        SettingsSwitchRow {
            key: "settings-launch-with-windows"
            iconName: "power_settings_new"
            title: "Lancer avec Windows"
            subtitle: "Démarre discrètement près de l’horloge, sans ouvrir la fenêtre."
            value: content.controller.launchWithWindows
            onChangeRequested: value => content.controller.setLaunchWithWindows(value)
        }
        SettingsSwitchRow {
            key: "settings-windows-notifications"
            iconName: "notifications"
            title: "Notifications Windows"
            subtitle: "Affiche uniquement les connexions, interruptions inattendues et erreurs importantes."
            divided: true
            value: content.controller.windowsNotifications
            onChangeRequested: value => content.controller.setWindowsNotifications(value)
        }
        SettingsMessageLine {
            objectName: "settings-windows-message"
            leftPadding: 22
            rightPadding: 22
            bottomPadding: visible ? 12 : 0
            message: content.controller.preferenceMessage
        }
    }
}
