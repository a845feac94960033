pragma Singleton
import QtQuick

// The sidebar keeps its own dark colours whatever the theme.
QtObject {
    readonly property color background: "#101820"
    readonly property color text: "#F3EFE6"
    readonly property color accent: "#F4C95D"

    // Sections not chosen, the caption, a hovered section.
    readonly property color mutedText: Qt.rgba(text.r, text.g, text.b, 0.68)
    readonly property color captionText: Qt.rgba(text.r, text.g, text.b, 0.60)
    readonly property color hover: Qt.rgba(text.r, text.g, text.b, 0.06)
    // The chosen section's ground and frame.
    readonly property color selectedFill: Qt.rgba(accent.r, accent.g, accent.b, 0.10)
    readonly property color selectedFrame: Qt.rgba(accent.r, accent.g, accent.b, 0.22)
    readonly property color divider: Qt.rgba(text.r, text.g, text.b, 0.14)
}
