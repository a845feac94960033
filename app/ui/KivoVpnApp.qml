import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import KivoVpn.App

// The application's root over the engine's: the look of the controller's theme and language,
// mirrored for a right-to-left language, the shell, and the exit confirmation. Made, it starts the
// controller's start-up.
Item {
    id: app

    required property AppController controller
    required property AppRoot root

    objectName: "kivoVpnApp"
    anchors.fill: parent

    LayoutMirroring.enabled: Texts.rightToLeft
    LayoutMirroring.childrenInherit: true

    Component.onCompleted: controller.initialize()

    ThemeRoot {
        id: frame

        objectName: "appFrame"
        anchors.fill: parent

        Behavior on color {
            ColorAnimation { duration: 200 }
        }

        AppShell {
            objectName: "home"
            anchors.fill: parent
            controller: app.controller
            onExitRequested: app.root.requestExit()
        }

        ExitDialog {
            host: app.root.exitHost
        }

        SnackBar {
            objectName: "exitFailureMessage"
            text: qsTr(app.root.exitHost.failureMessage)
            visible: app.root.exitHost.failureMessage.length > 0
        }
    }
}
