import QtQuick
import KivoVpn.App

// The connection section's screen.
PageLayout {
    required property AppController controller

    objectName: "page"
}
