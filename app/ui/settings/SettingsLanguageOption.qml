import QtQuick
import QtQuick.Controls
import KivoVpn.App

// A language in the language field's list, as the field shows its choice.
ItemDelegate {
    id: option

    required property var modelData
    required property int index

    objectName: "settings-language-" + modelData
    width: ListView.view ? ListView.view.width : implicitWidth
    highlighted: ListView.isCurrentItem
    contentItem: SettingsLanguageEntry {
        language: option.modelData
    }
    Accessible.name: Texts.languageName(modelData)
}
