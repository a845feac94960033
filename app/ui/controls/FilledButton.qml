import QtQuick
import KivoVpn.App

// The page's main action, filled with the accent.
ButtonBase {
    leftPadding: 22
    rightPadding: 22
    topPadding: 14
    bottomPadding: 14
    minimumHeight: 46
    fillColor: enabled ? Theme.accent : Theme.disabledAccent
    textColor: enabled ? Theme.onAccent : Theme.disabledText
}
