import QtQuick

// The module's own root over the engine's: the shell and its pages go below it.
Item {
  objectName: "appRoot"
  anchors.fill: parent
}
