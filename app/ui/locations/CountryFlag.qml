import QtQuick
import KivoVpn.App

// A country's flag in a small framed box: the painted flag for a two-letter code, a generic flag
// icon for any other code. Assistive technology hears the country's name, as "Drapeau : …" when
// the country has a drawing of its own.
Rectangle {
    id: box

    property string code

    readonly property string country: painter.code

    objectName: "country-flag-" + painter.code
    implicitWidth: 36
    implicitHeight: 24
    radius: 4
    color: Theme.container
    border.width: 1
    border.color: Theme.outlineVariant
    clip: true

    Accessible.role: Accessible.Graphic

    // Set rather than bound: a bound name that assistive technology reads while it is being
    // written is taken for a binding loop.
    function nameForAssistiveTechnology() {
        const name = Texts.countryName(painter.code);
        Accessible.name = painter.drawn ? Texts.fill(qsTr("Drapeau : {country}"), { country: name })
                                        : name;
    }

    Component.onCompleted: nameForAssistiveTechnology()

    Connections {
        target: Texts
        function onLanguageChanged() { box.nameForAssistiveTechnology(); }
    }

    CountryFlagPainter {
        id: painter

        anchors.fill: parent
        anchors.margins: box.border.width
        visible: isoCode
        code: box.code
        Accessible.ignored: true
        onCodeChanged: box.nameForAssistiveTechnology()
    }

    Icon {
        anchors.centerIn: parent
        visible: !painter.isoCode
        name: "flag"
        size: 0.75 * box.height
        color: Theme.mutedText
    }
}
