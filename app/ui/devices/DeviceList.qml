import QtQuick
import KivoVpn.App

// The account's devices: the page's message when there is one, the quota card, then one framed
// list with a row per device in the controller's order, or a notice when there is none.
Column {
    id: list

    required property AppController controller

    // The row's remove button was pressed.
    signal removeRequested(string deviceId, string name, bool isCurrent)

    spacing: 16

    NoticeCard {
        objectName: "devices-message"
        visible: list.controller.devicesMessage.length > 0
        width: list.width
        iconName: "info"
        title: "Information"
        message: list.controller.devicesMessage
    }

    DeviceQuotaCard {
        width: list.width
        count: rows.count
        limit: list.controller.deviceLimit
    }

    NoticeCard {
        objectName: "devices-empty"
        visible: rows.count === 0
        width: list.width
        iconName: "devices"
        title: "Aucun appareil VPN"
        message: "Activez le VPN pour ajouter cet appareil à votre compte."
    }

    Rectangle {
        objectName: "device-list"
        visible: rows.count > 0
        width: list.width
        height: column.height
        radius: Environment.highContrast ? 6 : 8
        color: Theme.surface
        border.width: Environment.highContrast ? 1.5 : 1
        border.color: Theme.outlineVariant
        clip: true

        Column {
            id: column

            width: parent.width

            Repeater {
                id: rows

                model: list.controller.deviceList
                // What a row needs beyond its device, handed over as it is made: a delegate
                // reaches nothing outside itself.
                onItemAdded: (index, item) => {
                    const row = item as DeviceListEntry;
                    row.revokingDeviceId = Qt.binding(() => list.controller.revokingDeviceId);
                    row.removeRequested.connect(() => list.removeRequested(
                        row.deviceId, row.name, list.controller.isCurrentDevice(row.deviceId)));
                }

                delegate: DeviceListEntry { }
            }
        }
    }
}
