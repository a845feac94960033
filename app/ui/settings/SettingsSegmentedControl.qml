import QtQuick
import QtQuick.Controls
import KivoVpn.App

// A one-of-several selector: side by side and stretched when every segment can have the widest
// one's width, else stacked at their own width. A segment never selects itself: a click asks for
// its value, and the selector shows whatever `selected` then holds.
Item {
    id: control

    // [{ value, label, icon, translated }]: `label` a French source text unless `translated` is
    // false (names shown as they are); `icon` may be empty.
    property var segments: []
    property var selected
    // The segments' keys start with it: "<key>-<value>".
    property string key
    // Values shown but not to be chosen now (a protocol this computer cannot use).
    property var unavailable: []

    signal chosen(var value)

    // Each segment's natural width, read again whenever one changes (a language, a text size).
    property var widths: []
    function measure() {
        const list = [];
        for (let i = 0; i < repeater.count; ++i) {
            const segment = repeater.itemAt(i) as SettingsSegment;
            list.push(segment ? segment.naturalWidth : 0);
        }
        widths = list;
    }
    readonly property bool sideBySide: SettingsLayout.segmentsSideBySide(width, widths)

    function dress(segment: SettingsSegment, index: int) {
        const entry = segments[index];
        segment.objectName = key + "-" + entry.value;
        segment.text = Qt.binding(() => entry.translated === false ? entry.label : qsTr(entry.label));
        segment.iconName = entry.icon;
        segment.first = index === 0;
        segment.last = index === segments.length - 1;
        segment.checked = Qt.binding(() => control.selected === entry.value);
        segment.enabled = Qt.binding(() => control.enabled
                                     && !control.unavailable.includes(entry.value));
        segment.sideBySide = Qt.binding(() => control.sideBySide);
        segment.width = Qt.binding(() => control.sideBySide
                                       ? control.width / Math.max(1, control.segments.length)
                                       : segment.naturalWidth);
        segment.clicked.connect(() => control.chosen(entry.value));
        segment.naturalWidthChanged.connect(control.measure);
        measure();
    }

    implicitHeight: grid.implicitHeight
    width: parent ? parent.width : implicitWidth

    Grid {
        id: grid

        columns: control.sideBySide ? Math.max(1, repeater.count) : 1
        spacing: 0
        rowSpacing: 6

        Repeater {
            id: repeater

            model: control.segments
            // Each segment is handed what it shows as it is made: a delegate reaches nothing
            // outside itself.
            onItemAdded: (index, item) => control.dress(item as SettingsSegment, index)
            delegate: SettingsSegment { }
        }
    }
}
