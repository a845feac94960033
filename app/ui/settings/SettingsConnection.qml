import QtQuick
import KivoVpn.App

// The "connection" category: automatic connection and reconnection, then the VPN protocol.
SettingsContent {
    id: content

    required property AppController controller

    readonly property bool protectionsLocked: controller.requiresExplicitDisconnect
                                              || controller.isBusy

    category: "connection"

    SettingsPanel {
        width: parent.width
        iconName: "sync"
        title: "Connexion"
        description: "Connexion et reconnexion automatiques."
        flush: true

        SettingsSwitchRow {
            key: "settings-auto-connect"
            iconName: "power_settings_new"
            title: "Connexion au démarrage"
            subtitle: "Se connecte automatiquement au dernier emplacement utilisé."
            value: content.controller.autoConnectOnLaunch
            onChangeRequested: value => content.controller.setAutoConnectOnLaunch(value)
        }
        SettingsSwitchRow {
            key: "settings-automatic-reconnect"
            iconName: "autorenew"
            title: "Reconnexion automatique"
            subtitle: "Rétablit le même protocole après une sortie de veille ou un changement de réseau."
            divided: true
            value: content.controller.automaticReconnect
            onChangeRequested: value => content.controller.setAutomaticReconnect(value)
        }
        SettingsMessageLine {
            objectName: "settings-connection-preference-message"
            leftPadding: 22
            rightPadding: 22
            bottomPadding: visible ? 12 : 0
            message: content.controller.preferenceMessage
        }
        SettingsMessageLine {
            objectName: "settings-connection-security-message"
            leftPadding: 22
            rightPadding: 22
            bottomPadding: visible ? 12 : 0
            message: content.controller.securitySettingsMessage
        }
    }

    SettingsPanel {
        width: parent.width
        iconName: "vpn_key"
        title: "Protocole VPN"
        description: "Choisissez le moteur VPN utilisé."

        SettingsSegmentedControl {
            key: "settings-protocol"
            enabled: !content.protectionsLocked
            selected: content.controller.protocolPreference
            unavailable: content.controller.openVpnAvailable
                         ? [] : [AppEnums.VpnProtocolPreference.OpenVpn]
            segments: [
                { value: AppEnums.VpnProtocolPreference.Automatic, label: "Automatique", icon: "" },
                { value: AppEnums.VpnProtocolPreference.WireGuard, label: "WireGuard", icon: "",
                  translated: false },
                { value: AppEnums.VpnProtocolPreference.OpenVpn, label: "OpenVPN", icon: "",
                  translated: false }
            ]
            onChosen: value => content.controller.setProtocolPreference(value)
        }
        Text {
            objectName: "settings-protocol-note"
            width: parent.width
            visible: content.controller.protocolPreference
                     === AppEnums.VpnProtocolPreference.Automatic
            topPadding: 16
            text: qsTr("WireGuard est prioritaire. OpenVPN est essayé une seule fois si WireGuard ne peut pas démarrer.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodyMedium.font
            color: Theme.mutedText
        }
        Text {
            objectName: "settings-protocol-unavailable"
            width: parent.width
            visible: !content.controller.openVpnAvailable
            topPadding: 16
            text: qsTr("OpenVPN indisponible")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodyMedium.font
            color: Theme.mutedText
        }
    }
}
