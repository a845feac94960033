import QtQuick
import KivoVpn.App

// A second action beside the main one, drawn with an outline.
ButtonBase {
    leftPadding: 18
    rightPadding: 18
    topPadding: 12
    bottomPadding: 12
    minimumHeight: 46
    borderColor: Theme.outline
    textColor: enabled ? Theme.primary : Theme.disabledText
}
