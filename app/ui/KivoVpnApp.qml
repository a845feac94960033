import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import KivoVpn.App

// The application's root over the engine's: the look of the controller's theme and language,
// mirrored for a right-to-left language, the home, and the exit confirmation. Made, it starts the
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

        // The home until the shell exists: the status and the controller's message.
        Column {
            objectName: "home"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 32
            spacing: 12

            Text {
                objectName: "homeTitle"
                width: parent.width
                text: "KivoVPN"
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignLeft
                font: Theme.headlineMedium.font
                color: Theme.text
            }
            Text {
                objectName: "homeStatus"
                width: parent.width
                text: qsTr(app.root.statusText)
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignLeft
                font: Theme.titleLarge.font
                color: Theme.text
            }
            Text {
                objectName: "homeMessage"
                width: parent.width
                text: qsTr(app.controller.message)
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignLeft
                wrapMode: Text.Wrap
                visible: text.length > 0
                font: Theme.bodyMedium.font
                color: Theme.mutedText
            }
        }

        SignInHost {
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
