import QtQuick
import QtQuick.Controls
import KivoVpn.App

// The language field: every language, the system's choice first. Choosing one saves it through the
// controller; when the save fails the field shows the controller's language again.
Column {
    id: field

    required property AppController controller

    // Set while the field is put back, so that the change it makes is not taken for a choice.
    property bool resyncing: false
    property var alive: ({ value: true })
    Component.onDestruction: alive.value = false

    readonly property var languages: Texts.sortedLanguages()

    width: parent ? parent.width : implicitWidth
    spacing: 8

    function choose(language: string) {
        if (!language || resyncing)
            return;
        const alive = field.alive;
        field.controller.setLanguage(language).then(() => {
            if (!alive.value)
                return;
            const shown = field.languages[box.currentIndex];
            if (shown === field.controller.language)
                return;
            field.resyncing = true;
            try {
                box.currentIndex = Qt.binding(() => field.languages.indexOf(field.controller.language));
            } finally {
                field.resyncing = false;
            }
        });
    }

    // Anchored to the start, so that a right-to-left language puts it on the right.
    Row {
        anchors.left: parent.left
        spacing: 8

        Icon {
            name: "language"
            size: 20
            color: Theme.mutedText
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("Langue")
            textFormat: Text.PlainText
            font: Theme.labelLarge.font
            color: Theme.text
        }
    }

    ComboBox {
        id: box

        objectName: "settings-language"
        anchors.left: parent.left
        width: Math.min(parent.width, 420)
        model: field.languages
        currentIndex: field.languages.indexOf(field.controller.language)
        Accessible.name: qsTr("Langue")
        onActivated: index => field.choose(field.languages[index])

        contentItem: SettingsLanguageEntry {
            language: box.currentIndex >= 0 ? field.languages[box.currentIndex] : "system"
        }

        delegate: SettingsLanguageOption { }

        popup.height: Math.min(440, popup.contentItem.implicitHeight + popup.topPadding
                                        + popup.bottomPadding)
    }
}
