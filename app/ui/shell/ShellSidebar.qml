import QtQuick
import KivoVpn.App

// The sidebar on its dark ground: the brand, the caption, the five sections (a divider before
// the settings) and, at the foot, the account block. In the drawer its entries carry other names.
SidebarPanel {
    id: sidebar

    required property AppController controller
    property bool inDrawer: false

    signal chosen(int section)
    signal accountPressed()

    readonly property var sections: [
        { section: AppEnums.AppSection.Connection, label: "Connexion", icon: "shield", name: "navConnection" },
        { section: AppEnums.AppSection.Locations, label: "Emplacements", icon: "place", name: "navLocations" },
        { section: AppEnums.AppSection.Devices, label: "Appareils", icon: "devices", name: "navDevices" },
        { section: AppEnums.AppSection.Settings, label: "Réglages", icon: "settings", name: "navSettings" },
        { section: AppEnums.AppSection.Help, label: "Diagnostic", icon: "bug_report", name: "navHelp" }
    ]

    NavItem {
        objectName: "navConnection" + (sidebar.inDrawer ? "Drawer" : "")
        width: parent.width
        label: "Connexion"
        iconName: "shield"
        selected: sidebar.controller.selectedSection === AppEnums.AppSection.Connection
        onClicked: sidebar.chosen(AppEnums.AppSection.Connection)
    }
    NavItem {
        objectName: "navLocations" + (sidebar.inDrawer ? "Drawer" : "")
        width: parent.width
        label: "Emplacements"
        iconName: "place"
        selected: sidebar.controller.selectedSection === AppEnums.AppSection.Locations
        onClicked: sidebar.chosen(AppEnums.AppSection.Locations)
    }
    NavItem {
        objectName: "navDevices" + (sidebar.inDrawer ? "Drawer" : "")
        width: parent.width
        label: "Appareils"
        iconName: "devices"
        selected: sidebar.controller.selectedSection === AppEnums.AppSection.Devices
        onClicked: sidebar.chosen(AppEnums.AppSection.Devices)
    }
    SidebarDivider {
        width: parent.width
    }
    NavItem {
        objectName: "navSettings" + (sidebar.inDrawer ? "Drawer" : "")
        width: parent.width
        label: "Réglages"
        iconName: "settings"
        selected: sidebar.controller.selectedSection === AppEnums.AppSection.Settings
        onClicked: sidebar.chosen(AppEnums.AppSection.Settings)
    }
    NavItem {
        objectName: "navHelp" + (sidebar.inDrawer ? "Drawer" : "")
        width: parent.width
        label: "Diagnostic"
        iconName: "bug_report"
        selected: sidebar.controller.selectedSection === AppEnums.AppSection.Help
        onClicked: sidebar.chosen(AppEnums.AppSection.Help)
    }

    footer: AccountBlock {
        objectName: sidebar.inDrawer ? "drawerAccountBlock" : "sidebarAccountBlock"
        width: sidebar.width - 32
        controller: sidebar.controller
        darkBackground: true
        onClicked: sidebar.accountPressed()
    }
}
