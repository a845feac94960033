import QtQuick
import KivoVpn.App

// A light action: text only, the ripple shows where it is.
ButtonBase {
    leftPadding: 12
    rightPadding: 12
    topPadding: 10
    bottomPadding: 10
    minimumHeight: 44
    textColor: enabled ? Theme.primary : Theme.disabledText
}
