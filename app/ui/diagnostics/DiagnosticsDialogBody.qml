import QtQuick
import QtQuick.Controls
import KivoVpn.App

// The diagnostic dialog's body: the panel, 720 wide, made while the dialog shows (so a question it
// asked goes with it), scrolling when the window is short.
Flickable {
    id: body

    required property AppController controller
    property bool shown: false

    property Item panel: null

    objectName: "diagnosticsBody"
    implicitWidth: 740
    implicitHeight: panel ? panel.implicitHeight : 0
    contentHeight: implicitHeight
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { }

    onShownChanged: {
        if (panel) {
            panel.destroy();
            panel = null;
        }
        if (shown) {
            panel = panelComponent.createObject(body.contentItem, {
                controller: body.controller,
                // The scroll bar's room at the end, on the left in a right-to-left language.
                x: Qt.binding(() => Texts.rightToLeft ? 20 : 0),
                width: Qt.binding(() => body.width - 20)
            });
        }
    }

    Component {
        id: panelComponent
        DiagnosticsPanel { }
    }
}
