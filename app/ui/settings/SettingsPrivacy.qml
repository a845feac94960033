import QtQuick
import KivoVpn.App

// The "privacy" category: the three protections, then the diagnostic consent.
SettingsContent {
    id: content

    required property AppController controller

    readonly property bool protectionsLocked: controller.requiresExplicitDisconnect
                                              || controller.isBusy

    category: "privacy"

    SettingsPanel {
        width: parent.width
        iconName: "shield"
        title: "Sécurité"
        description: "Protections appliquées à WireGuard et OpenVPN."
        flush: true

        SettingsSwitchRow {
            key: "settings-kill-switch"
            iconName: "lock"
            title: "Kill switch"
            subtitle: "Bloque le trafic qui tenterait de sortir en dehors du tunnel VPN."
            enabled: !content.protectionsLocked
            value: content.controller.killSwitch
            onChangeRequested: value => content.controller.setKillSwitch(value)
        }
        SettingsSwitchRow {
            key: "settings-dns-protection"
            iconName: "dns"
            title: "Protection DNS"
            subtitle: "Bloque le DNS hors du tunnel sur les ports 53 et 853. Pour couvrir aussi le DNS via HTTPS, activez le kill switch."
            divided: true
            enabled: !content.protectionsLocked
            value: content.controller.dnsProtection
            onChangeRequested: value => content.controller.setDnsProtection(value)
        }
        SettingsSwitchRow {
            key: "settings-webrtc-protection"
            iconName: "videocam"
            title: "Protection WebRTC"
            subtitle: "Bloque l’UDP hors du tunnel VPN. Pour couvrir aussi WebRTC via TCP/TLS, activez le kill switch."
            divided: true
            enabled: !content.protectionsLocked
            value: content.controller.webRtcProtection
            onChangeRequested: value => content.controller.setWebRtcProtection(value)
        }
        Text {
            objectName: "settings-protections-locked"
            width: parent.width
            visible: !content.controller.canChangeNetworkProtection
            padding: 20
            text: qsTr("Déconnectez le VPN pour modifier ces protections.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodyMedium.font
            color: Theme.mutedText
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        SettingsMessageLine {
            objectName: "settings-security-message"
            leftPadding: 22
            rightPadding: 22
            bottomPadding: visible ? 12 : 0
            message: content.controller.securitySettingsMessage
        }
    }

    SettingsPanel {
        width: parent.width
        iconName: "bug_report"
        title: "Diagnostic"
        description: "Rapports techniques facultatifs."
        flush: true

        DiagnosticsConsentControl {
            controller: content.controller
        }
    }
}
