import QtQuick
import QtQuick.Controls
import KivoVpn.App

// The settings: the title, the category navigation (a column of chips beside the content when
// wide, a drop-down when narrow or the text is large, a row of chips otherwise) and the chosen
// category's panels. Every value is read from the controller and every change goes through it; the
// page keeps only the chosen category, which starts on "general" each time the page is made.
Item {
    id: page

    required property AppController controller
    // The shell's section label; the page shows its own title.
    property string title

    // "general", "connection", "privacy" or "updates".
    property string category: "general"

    readonly property var categories: [
        { name: "general", label: "Général", icon: "palette" },
        { name: "connection", label: "Connexion", icon: "sync" },
        { name: "privacy", label: "Confidentialité", icon: "shield" },
        { name: "updates", label: "Mises à jour", icon: "system_update" }
    ]
    readonly property real margin: width >= 760 ? 24 : 16
    readonly property real frameWidth: Math.max(0, Math.min(1040, width - 2 * margin))
    readonly property int form: SettingsLayout.navigationForm(
        width, 14 * Math.max(1, Environment.textScale))
    readonly property bool wide: form === SettingsLayout.Wide

    objectName: "settingsPage"

    function select(name: string) {
        if (!name || name === category)
            return;
        category = name;
    }

    function contentOf(name: string): Component {
        switch (name) {
        case "connection":
            return connectionContent;
        case "privacy":
            return privacyContent;
        case "updates":
            return updatesContent;
        default:
            return generalContent;
        }
    }

    // A category's chip, handed what it shows as it is made: a delegate reaches nothing outside
    // itself. A chip reacts to being chosen, never to being left.
    function dressChip(chip: Chip, index: int) {
        const entry = categories[index];
        chip.objectName = "settings-category-" + entry.name;
        chip.checkable = false;
        chip.iconName = entry.icon;
        chip.text = Qt.binding(() => qsTr(entry.label));
        chip.checked = Qt.binding(() => page.category === entry.name);
        chip.clicked.connect(() => page.select(entry.name));
    }

    // A fresh scroll area for each category.
    property Item shownContent: null
    readonly property Incubation makingContent: Incubation {
        onReady: object => page.shownContent = object as Item
    }
    function showContent() {
        if (shownContent)
            shownContent.destroy();
        shownContent = null;
        // While the page itself is made in slices, its first content is made in them too, and the
        // page is ready only with it; otherwise at once.
        makingContent.make(contentOf(category), contentSlot, {
            controller: page.controller,
            width: Qt.binding(() => contentSlot.width),
            height: Qt.binding(() => contentSlot.height)
        }, Qt.Synchronous, undefined);
    }
    onCategoryChanged: showContent()
    Component.onCompleted: showContent()

    Item {
        id: frame

        x: (page.width - width) / 2
        y: page.margin
        width: page.frameWidth
        height: page.height - page.margin

        Column {
            id: head

            width: parent.width
            spacing: 14

            Row {
                width: parent.width
                spacing: 12

                Text {
                    // Every page's title goes by this name.
                    objectName: "pageTitle"
                    width: parent.width - (titleIcon.visible ? titleIcon.width + 12 : 0)
                    text: qsTr("Réglages")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Theme.headlineLarge.font
                    color: Theme.text
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Icon {
                    id: titleIcon
                    anchors.verticalCenter: parent.verticalCenter
                    visible: page.width >= 760
                    name: "settings"
                    size: 28
                    color: Theme.mutedText
                }
            }

            Rectangle {
                width: parent.width
                height: 1
                color: Theme.outlineVariant
            }

            // The chips above the content.
            Flow {
                objectName: "settings-category-chips"
                width: parent.width
                visible: page.form === SettingsLayout.Chips
                spacing: 8

                Repeater {
                    model: page.form === SettingsLayout.Chips ? page.categories.length : 0
                    onItemAdded: (index, item) => page.dressChip(item as Chip, index)
                    delegate: Chip { }
                }
            }

            // The drop-down when there is no room for chips, at the start edge.
            ComboBox {
                id: selector

                objectName: "settings-category-selector"
                anchors.left: parent.left
                width: Math.min(parent.width, 360)
                visible: page.form === SettingsLayout.DropDown
                model: page.categories.map(entry => qsTr(entry.label))
                currentIndex: page.categories.findIndex(entry => entry.name === page.category)
                Accessible.name: qsTr("Réglages")
                onActivated: index => {
                    const entry = page.categories[index];
                    if (entry)
                        page.select(entry.name);
                }
            }
        }

        Item {
            id: body

            anchors.top: head.bottom
            anchors.topMargin: 20
            width: parent.width
            height: frame.height - head.height - 20

            // The column of chips beside the content. Both are anchored, not placed, so that a
            // right-to-left language mirrors them.
            Column {
                id: chipColumn

                objectName: "settings-category-column"
                anchors.left: parent.left
                width: 208
                visible: page.wide
                spacing: 6

                Repeater {
                    model: page.wide ? page.categories.length : 0
                    onItemAdded: (index, item) => {
                        const chip = item as Chip;
                        page.dressChip(chip, index);
                        chip.width = Qt.binding(() => chipColumn.width);
                    }
                    delegate: Chip { }
                }
            }

            Item {
                id: contentSlot

                anchors.left: parent.left
                anchors.leftMargin: page.wide ? 208 + 32 : 0
                anchors.right: parent.right
                height: parent.height
            }
        }
    }

    Component {
        id: generalContent
        SettingsGeneral { }
    }
    Component {
        id: connectionContent
        SettingsConnection { }
    }
    Component {
        id: privacyContent
        SettingsPrivacy { }
    }
    Component {
        id: updatesContent
        SettingsUpdates { }
    }
}
