/*
 * Converts the account's devices into display rows and answers a view's cell requests by role,
 * with Show building the whole wanted list through RowOf and handing it to the row-list base that
 * data later reads from.
 */
#include "app/core/device_list_model.h"

#include <QDateTime>
#include <chrono>

namespace kivovpn::app {
namespace {

QString FromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

DeviceListModel::DeviceListModel(QObject* parent) : RowListModel<DeviceListRow>(parent) {}

DeviceListRow DeviceListModel::RowOf(const VpnDevice& device,
                                     const std::optional<std::string>& current_id) {
  DeviceListRow row;
  row.id = FromUtf8(device.device_id);
  row.name = FromUtf8(device.name);
  if (device.location) row.location_name = FromUtf8(device.location->display_name);
  if (device.created_at) {
    // The cast drops whatever lies below a millisecond: 1,500,999 microseconds after the epoch
    // become 1500 ms.
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(device.created_at->time_since_epoch())
            .count();
    row.created_date = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
  }
  // Without a current id the expression is false, so no row carries the mark.
  row.is_current = current_id && *current_id == device.device_id;
  return row;
}

void DeviceListModel::Show(const std::vector<VpnDevice>& devices,
                           const std::optional<std::string>& current_id) {
  std::vector<DeviceListRow> wanted;
  wanted.reserve(devices.size());
  for (const VpnDevice& device : devices) wanted.push_back(RowOf(device, current_id));
  ShowRows(wanted);
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
  const DeviceListRow* row = RowAt(index);
  // A missing row gets an invalid QVariant, the same answer as a role the switch does not know.
  if (row == nullptr) return {};
  switch (role) {
    case kIdRole:
      return row->id;
    // Sharing the case lets a view that asks only for the standard display role show the device
    // name.
    case Qt::DisplayRole:
    case kNameRole:
      return row->name;
    case kLocationNameRole:
      return row->location_name;
    case kCreatedDateRole:
      return row->created_date;
    case kIsCurrentRole:
      return row->is_current;
    default:
      return {};
  }
}

QHash<int, QByteArray> DeviceListModel::roleNames() const {
  return {{kIdRole, "deviceId"},
          {kNameRole, "name"},
          {kLocationNameRole, "locationName"},
          {kCreatedDateRole, "createdDate"},
          {kIsCurrentRole, "isCurrent"}};
}

}  // namespace kivovpn::app
