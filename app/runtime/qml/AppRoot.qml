import QtQuick
import KivoVpn.Ui

// The module's own root over the engine's, in the application's look: the shell and its pages go
// below it.
ThemeRoot {
  objectName: "appRoot"
  anchors.fill: parent
}
