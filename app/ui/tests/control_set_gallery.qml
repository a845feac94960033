import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import KivoVpn.App

// Every control of the set once, for the screenshots of each look.
ThemeRoot {
    id: root
    width: 680
    height: 560

    // What a standard control of the style in force takes from the root.
    readonly property bool materialDark: standardSwitch.Material.theme === Material.Dark
    readonly property color materialAccent: standardSwitch.Material.accent
    readonly property color materialForeground: standardSwitch.Material.foreground

    Column {
        x: 24
        y: 24
        spacing: 12

        Row {
            spacing: 12
            FilledButton { objectName: "filledButton"; text: "Se connecter" }
            FilledButton { objectName: "disabledButton"; text: "Se connecter"; enabled: false }
        }
        Row {
            spacing: 12
            OutlinedButton { objectName: "outlinedButton"; text: "Annuler" }
            TextButton { objectName: "textButton"; text: "Plus tard" }
        }
        FilledTextField { objectName: "emptyField"; width: 280; label: "Adresse e-mail" }
        FilledTextField { objectName: "filledField"; width: 280; label: "Adresse e-mail"; text: "nom@exemple.fr" }
        Card {
            objectName: "card"
            width: 280
            Text {
                text: "Carte"
                font: Theme.titleLarge.font
                color: Theme.text
            }
        }
        Row {
            spacing: 8
            Chip { objectName: "chip"; text: "WireGuard" }
            Chip { objectName: "checkedChip"; text: "OpenVPN"; checked: true }
        }
        // A label that came from the account service, and the same words without markup.
        Row {
            spacing: 8
            TextButton { objectName: "serviceTextButton"; text: "<b>Paris</b>" }
            TextButton { objectName: "wordsButton"; text: "Paris" }
            Chip { objectName: "serviceTextChip"; text: "<b>Paris</b>" }
            Chip { objectName: "wordsChip"; text: "Paris" }
        }
        Switch {
            id: standardSwitch
            objectName: "standardSwitch"
            checked: true
        }
        Rectangle {
            id: tipAnchor
            objectName: "tipAnchor"
            width: 120
            height: 24
            color: "transparent"
        }
    }

    AppToolTip {
        objectName: "toolTip"
        parent: tipAnchor
        y: tipAnchor.height + 6
        x: 0
        text: "Copier"
        visible: true
    }

    DialogFrame {
        objectName: "dialog"
        x: 380
        y: 24
        width: 276
        modal: false
        dim: false
        title: "Déconnexion"
        visible: true
        Text {
            text: "Le tunnel sera fermé."
            font: Theme.bodyMedium.font
            color: Theme.text
        }
    }

    SnackBar {
        objectName: "snackBar"
        x: 380
        y: 480
        width: 276
        text: "Le navigateur n’a pas pu être ouvert."
        visible: true
    }
}
