import QtQuick
import KivoVpn.App

// One entry of the framed device list: a 1-point divider above every entry but the first, then
// the device's row. The list hands it the running removal and takes its remove request.
Column {
    id: entry

    required property int index
    required property string deviceId
    required property string name
    required property var createdDate
    required property bool isCurrent
    property string revokingDeviceId

    signal removeRequested()

    width: parent ? parent.width : 0

    Rectangle {
        visible: entry.index > 0
        width: entry.width
        height: 1
        color: Theme.outlineVariant
    }
    DeviceRow {
        width: entry.width
        deviceId: entry.deviceId
        name: entry.name
        createdDate: entry.createdDate
        isCurrent: entry.isCurrent
        revokingDeviceId: entry.revokingDeviceId
        onRemoveRequested: entry.removeRequested()
    }
}
