import QtQuick
import KivoVpn.App

// The "updates" category: the update panel alone.
SettingsContent {
    id: content

    required property AppController controller

    category: "updates"

    UpdatePanel {
        width: parent.width
        controller: content.controller
    }
}
