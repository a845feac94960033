import QtQuick
import KivoVpn.App

// The locations section's screen.
PageLayout {
    required property AppController controller

    objectName: "page"
}
