#include "app/core/device_list_model.h"

#include <QDateTime>
#include <chrono>
#include <unordered_set>

namespace kivovpn::app {
namespace {

QString FromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

DeviceListModel::DeviceListModel(QObject* parent) : QAbstractListModel(parent) {}

DeviceListModel::Row DeviceListModel::RowOf(const VpnDevice& device,
                                            const std::optional<std::string>& current_id) {
  Row row;
  row.id = FromUtf8(device.device_id);
  row.name = FromUtf8(device.name);
  if (device.location) row.location_name = FromUtf8(device.location->display_name);
  if (device.created_at) {
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(device.created_at->time_since_epoch())
            .count();
    row.created_date = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
  }
  row.is_current = current_id && *current_id == device.device_id;
  return row;
}

int DeviceListModel::FindFrom(int first, const QString& id) const {
  for (int i = first; i < static_cast<int>(rows_.size()); ++i) {
    if (rows_[static_cast<size_t>(i)].id == id) return i;
  }
  return -1;
}

void DeviceListModel::Show(const std::vector<VpnDevice>& devices,
                           const std::optional<std::string>& current_id) {
  std::vector<Row> wanted;
  wanted.reserve(devices.size());
  std::unordered_set<std::string> ids;
  for (const VpnDevice& device : devices) {
    // The service's ids are unique; a repeated one would make rows ambiguous, so it shows once.
    if (!ids.insert(device.device_id).second) continue;
    wanted.push_back(RowOf(device, current_id));
  }

  // Rows of devices that are gone, from the end so the indexes ahead stay valid.
  for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
    if (ids.count(rows_[static_cast<size_t>(i)].id.toStdString()) == 0) {
      beginRemoveRows(QModelIndex(), i, i);
      rows_.erase(rows_.begin() + i);
      endRemoveRows();
    }
  }

  for (int i = 0; i < static_cast<int>(wanted.size()); ++i) {
    const Row& row = wanted[static_cast<size_t>(i)];
    const int found = FindFrom(i, row.id);
    if (found < 0) {
      beginInsertRows(QModelIndex(), i, i);
      rows_.insert(rows_.begin() + i, row);
      endInsertRows();
      continue;
    }
    if (found != i) {
      beginMoveRows(QModelIndex(), found, found, QModelIndex(), i);
      Row moved = std::move(rows_[static_cast<size_t>(found)]);
      rows_.erase(rows_.begin() + found);
      rows_.insert(rows_.begin() + i, std::move(moved));
      endMoveRows();
    }
    if (!(rows_[static_cast<size_t>(i)] == row)) {
      rows_[static_cast<size_t>(i)] = row;
      const QModelIndex changed = index(i);
      emit dataChanged(changed, changed);
    }
  }
}

int DeviceListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(rows_.size())) {
    return {};
  }
  const Row& row = rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case kIdRole:
      return row.id;
    case Qt::DisplayRole:
    case kNameRole:
      return row.name;
    case kLocationNameRole:
      return row.location_name;
    case kCreatedDateRole:
      return row.created_date;
    case kIsCurrentRole:
      return row.is_current;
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
