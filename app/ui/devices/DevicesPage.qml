import QtQuick
import KivoVpn.App

// The devices section's screen.
PageLayout {
    required property AppController controller

    objectName: "page"
}
