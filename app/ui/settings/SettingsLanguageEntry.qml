import QtQuick
import KivoVpn.App

// A language as the language field shows it: a globe for the system's choice or the language's
// flag, 10 pixels, then its name on one line. Qt takes the name's direction from its letters.
Item {
    id: entry

    // A storage value ("system", "fr", "pt_BR").
    property string language

    readonly property bool system: language === "system"

    implicitWidth: 24 + 10 + name.implicitWidth
    implicitHeight: Math.max(24, name.implicitHeight)

    Icon {
        id: globe
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        visible: entry.system
        name: "language"
        color: Theme.mutedText
    }

    CountryFlag {
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        visible: !entry.system
        width: 24
        height: 16
        code: entry.system ? "" : Texts.flagCountryCode(entry.language)
        Accessible.ignored: true
    }

    Text {
        id: name

        anchors.left: parent.left
        anchors.leftMargin: 34
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        // Bound to the language shown, so "Système" follows a change of language.
        text: Texts.language.length >= 0 ? Texts.languageName(entry.language) : ""
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        font: Theme.bodyLarge.font
        color: Theme.text
    }
}
