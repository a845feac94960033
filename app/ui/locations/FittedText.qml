import QtQuick

// A text as wide as it needs up to `available`, wrapping beyond it: a text's own implicit width
// would follow the width it is given once it wraps.
Text {
    id: label

    property real available: 0
    // Takes the whole width, so what follows goes under it.
    property bool fill: false

    width: fill ? available
                : Math.min(Math.ceil(metrics.advanceWidth) + 1 + leftPadding + rightPadding, available)
    textFormat: Text.PlainText
    wrapMode: Text.Wrap
    horizontalAlignment: Text.AlignLeft

    TextMetrics {
        id: metrics
        font: label.font
        text: label.text
    }
}
