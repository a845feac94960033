import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import KivoVpn.App

// A filled text field with a 6-wide corner, an outline that widens in the primary colour while it
// has the focus, and a label that rises to the top once the field has the focus or a text.
T.TextField {
    id: control

    // Shown inside the empty field, and above the text once there is one.
    property string label

    readonly property bool labelRaised: activeFocus || length > 0 || preeditText.length > 0

    implicitWidth: implicitBackgroundWidth + leftInset + rightInset
                   || Math.max(contentWidth, placeholder.implicitWidth) + leftPadding + rightPadding
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)

    leftPadding: 16
    rightPadding: 16
    // The raised label takes the upper part of the padding.
    topPadding: label.length > 0 ? 24 : 15
    bottomPadding: label.length > 0 ? 6 : 15

    font: Theme.bodyLarge.font
    color: enabled ? Theme.text : Theme.disabledText
    selectionColor: Theme.primaryContainer
    selectedTextColor: Theme.text
    placeholderTextColor: Theme.mutedText
    verticalAlignment: TextInput.AlignVCenter

    cursorDelegate: CursorDelegate { }

    Text {
        id: floatingLabel
        objectName: "fieldLabel"
        visible: control.label.length > 0
        text: control.label
        textFormat: Text.PlainText
        x: control.leftPadding
        width: control.width - control.leftPadding - control.rightPadding
        y: control.labelRaised ? 7 : (control.height - height) / 2
        font: control.labelRaised ? Theme.smallText.font : control.font
        color: control.activeFocus ? Theme.primary : Theme.mutedText
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignLeft
    }

    PlaceholderText {
        id: placeholder
        x: control.leftPadding
        y: control.topPadding
        width: control.width - (control.leftPadding + control.rightPadding)
        height: control.height - (control.topPadding + control.bottomPadding)
        text: control.placeholderText
        textFormat: Text.PlainText
        font: control.font
        color: control.placeholderTextColor
        verticalAlignment: control.verticalAlignment
        elide: Text.ElideRight
        renderType: control.renderType
        // Under a label only once the label has risen.
        visible: !control.length && !control.preeditText
                 && (control.label.length === 0 || control.labelRaised)
    }

    background: Rectangle {
        implicitWidth: 200
        implicitHeight: 52
        radius: 6
        color: Theme.lowestContainer
        border.width: control.activeFocus ? 2 : 1
        border.color: control.activeFocus ? Theme.primary : Theme.outline
    }
}
