import QtQuick
import KivoVpn.App

// "Ouvrir l’assistance Web": the support page in the language in force, opened by the shell's
// opener, which reports its own failure.
TextButton {
    id: button

    objectName: "diagnosticSupportButton"
    text: qsTr("Ouvrir l’assistance Web")
    iconName: "open_in_new"
    onClicked: {
        // The site's pages go by language alone ("pt" for "pt-BR").
        const code = Texts.languageTag.split("-")[0];
        WebsiteOpener.open(button, BrandConfig.support(code));
    }
}
