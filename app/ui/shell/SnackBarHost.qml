import QtQuick
import KivoVpn.App

// Shows the results of actions one at a time at the bottom of its parent: a new message replaces
// the one on screen, and each goes after `duration` milliseconds.
Item {
    id: host

    property int duration: 4000
    readonly property alias text: bar.text
    readonly property alias shown: bar.visible

    anchors.fill: parent

    // `message` is a French source text, translated here.
    function show(message) {
        bar.text = qsTr(message);
        bar.open();
        timer.restart();
    }

    function dismiss() {
        timer.stop();
        bar.close();
    }

    SnackBar {
        id: bar

        objectName: "snackBar"
        parent: host
    }

    Timer {
        id: timer
        interval: host.duration
        onTriggered: bar.close()
    }
}
