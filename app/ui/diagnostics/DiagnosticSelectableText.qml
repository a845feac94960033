import QtQuick
import KivoVpn.App

// A line or block the user may select and copy: codes, report ids and the local export. Plain
// text, left to right in every language (codes and JSON read the same everywhere).
TextEdit {
    textFormat: TextEdit.PlainText
    readOnly: true
    selectByMouse: true
    wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
    LayoutMirroring.enabled: false
    horizontalAlignment: TextEdit.AlignLeft
    font: Theme.smallText.font
    color: Theme.mutedText
    selectionColor: Theme.primaryContainer
    selectedTextColor: Theme.text
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
