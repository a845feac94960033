import QtQuick
import QtQuick.Templates as T
import KivoVpn.App

// The account at the foot of the sidebar: who is signed in (or that no one is, or that the saved
// session waits for its verification) and what pressing it does. Compact, only its icon.
T.ItemDelegate {
    id: block

    required property AppController controller
    property bool darkBackground: false

    readonly property bool signedIn: controller.profile !== undefined && controller.profile !== null
    readonly property bool verifying: controller.savedSessionVerificationPending
    readonly property string titleLine: signedIn
        ? (controller.profile.firstName.length > 0 ? controller.profile.firstName
                                                   : controller.profile.email)
        : qsTr(verifying ? "Vérification du compte" : "Compte non connecté")
    readonly property string secondLine: qsTr(signedIn ? "Mon compte"
                                              : verifying ? "Réessayer" : "Se connecter")
    readonly property color textColor: darkBackground ? SidebarPalette.text : Theme.text
    readonly property color focusColor: darkBackground ? SidebarPalette.accent : Theme.primary

    implicitWidth: Math.max(implicitBackgroundWidth,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(46, implicitContentHeight + topPadding + bottomPadding)
    padding: 10
    focusPolicy: Qt.StrongFocus

    Accessible.name: titleLine + ", " + secondLine
    Accessible.description: qsTr("Mon compte")

    // The icon and the two lines; its own component, so the control can make it when it needs it.
    component Content: Item {
        id: content

        property string iconName
        property string titleLine
        property string secondLine
        property color textColor

        implicitHeight: Math.max(glyph.height, lines.implicitHeight)

        Icon {
            id: glyph
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            name: content.iconName
            size: 24
            color: content.textColor
        }
        Column {
            id: lines

            anchors.left: glyph.right
            anchors.leftMargin: 12
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter

            Text {
                objectName: "accountTitle"
                width: parent.width
                text: content.titleLine
                textFormat: Text.PlainText
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                horizontalAlignment: Text.AlignLeft
                font.family: Theme.bodyMedium.font.family
                font.pixelSize: Theme.bodyMedium.font.pixelSize
                font.weight: Font.DemiBold
                color: content.textColor
                Accessible.ignored: true
            }
            Text {
                objectName: "accountSecondLine"
                width: parent.width
                text: content.secondLine
                textFormat: Text.PlainText
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                horizontalAlignment: Text.AlignLeft
                font: Theme.smallText.font
                color: content.textColor
                opacity: 0.68
                Accessible.ignored: true
            }
        }
    }

    contentItem: Content {
        iconName: block.signedIn || block.verifying ? "person" : "login"
        titleLine: block.titleLine
        secondLine: block.secondLine
        textColor: block.textColor
    }

    background: Rectangle {
        radius: 8
        color: block.hovered ? (block.darkBackground ? SidebarPalette.hover : Theme.container)
                             : "transparent"
        border.width: block.visualFocus ? 2 : 0
        border.color: block.focusColor
    }

    AppToolTip {
        text: qsTr("Mon compte")
        visible: block.hovered
        delay: 500
    }
}
