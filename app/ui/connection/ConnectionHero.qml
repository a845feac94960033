import QtQuick
import KivoVpn.App

// The status panel: dark in both themes, the state's icon, title and detail read as one live
// region, the primary action, and on a wide panel the illustration or the action in a column at
// the end.
Rectangle {
    id: hero

    required property ConnectionView view

    signal actionTriggered()

    readonly property real textScale: Math.max(1, Environment.textScale)
    readonly property int arrangement: view.arrangement(view.compact, width, textScale)
    readonly property bool wide: arrangement !== ConnectionView.Arrangement.Narrow
    readonly property bool illustrated: arrangement
                                        === ConnectionView.Arrangement.WideWithIllustration
    readonly property bool actionInColumn: arrangement
                                           === ConnectionView.Arrangement.WideWithActionColumn
    readonly property real padding: wide ? 28 : 20
    readonly property real endWidth: illustrated ? illustration.width + 24
                                   : actionInColumn ? 194 + 24 : 0
    readonly property string shownTitle: qsTr(view.title)
    readonly property string shownDetail: qsTr(view.detail)
    readonly property color cream: "#F3EFE6"

    objectName: "connection-hero"
    color: "#101820"
    // Rounded at the card's top corners only: the summary joins it square below.
    radius: 8
    implicitHeight: 2 * padding + Math.max(
        status.implicitHeight + (actionInColumn ? 0 : 20 + action.height),
        illustrated ? illustration.height : 0,
        actionInColumn ? action.height : 0)

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: hero.radius
        color: hero.color
    }

    Column {
        id: status

        objectName: "connection-status"
        anchors.left: parent.left
        anchors.leftMargin: hero.padding
        y: hero.actionInColumn ? Math.max(hero.padding, (hero.height - implicitHeight) / 2)
                               : hero.padding
        width: parent.width - 2 * hero.padding - hero.endWidth
        spacing: 8

        Accessible.role: Accessible.AlertMessage
        Accessible.name: Texts.fill(qsTr("État VPN : {status}"), { status: hero.shownTitle })
                         + "\n" + hero.shownDetail

        Row {
            anchors.left: parent.left
            spacing: 8

            Icon {
                objectName: "connection-status-icon"
                anchors.verticalCenter: parent.verticalCenter
                name: hero.view.icon
                size: 18
                color: hero.view.statusColor
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("État du tunnel")
                textFormat: Text.PlainText
                font.family: Theme.smallText.font.family
                font.pixelSize: Theme.smallText.font.pixelSize
                font.weight: Font.DemiBold
                font.letterSpacing: Theme.tracked ? 0.5 : 0
                color: Qt.rgba(hero.cream.r, hero.cream.g, hero.cream.b, 0.72)
                Accessible.ignored: true
            }
        }
        Text {
            objectName: "connection-title"
            width: parent.width
            text: hero.shownTitle
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
            font.family: Theme.headlineLarge.font.family
            font.pixelSize: hero.view.titlePointSize(hero.view.compact, hero.wide)
                            * Environment.textScale
            font.weight: Font.ExtraBold
            font.letterSpacing: Theme.tracked ? -1.1 * Environment.textScale : 0
            lineHeight: Theme.headingHeight
            color: hero.view.statusColor
            Accessible.ignored: true
        }
        Text {
            objectName: "connection-detail"
            width: parent.width
            text: hero.shownDetail
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
            font: Theme.bodyLarge.font
            lineHeight: Theme.bodyLarge.lineHeight
            color: Qt.rgba(hero.cream.r, hero.cream.g, hero.cream.b, 0.82)
            Accessible.ignored: true
        }
    }

    ConnectionActionButton {
        id: action

        objectName: "connection-primary-action"
        // At the end in its column, else under the texts at their start; by x, mirrored by hand.
        width: hero.actionInColumn ? 194 : implicitWidth
        x: hero.actionInColumn !== LayoutMirroring.enabled ? hero.width - hero.padding - width
                                                           : hero.padding
        y: hero.actionInColumn ? (hero.height - height) / 2
                               : status.y + status.implicitHeight + 20
        text: qsTr(hero.view.primaryLabel)
        iconName: hero.view.primaryIcon
        enabled: hero.view.primaryEnabled
        onClicked: hero.actionTriggered()
    }

    TunnelIllustration {
        id: illustration

        objectName: "connection-illustration"
        visible: hero.illustrated
        anchors.right: parent.right
        anchors.rightMargin: hero.padding
        anchors.verticalCenter: parent.verticalCenter
        iconName: hero.view.icon
        color: hero.view.statusColor
    }
}
