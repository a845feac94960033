// The account's devices as the devices page lists them: one row per device, with the mark of the
// one that is this computer. Rows change one at a time, so a view keeps its place and selection.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariant>
#include <optional>
#include <string>
#include <vector>

#include "app/core/row_list_model.h"
#include "app/model/models.h"

namespace kivovpn::app {

struct DeviceListRow {
  QString id;
  QString name;
  QString location_name;
  QVariant created_date;  // a UTC QDateTime, or nothing
  bool is_current = false;

  bool operator==(const DeviceListRow&) const = default;
};

class DeviceListModel : public RowListModel<DeviceListRow> {
  Q_OBJECT

 public:
  enum Role {
    kIdRole = Qt::UserRole + 1,
    kNameRole,
    kLocationNameRole,
    kCreatedDateRole,
    kIsCurrentRole,
  };

  explicit DeviceListModel(QObject* parent = nullptr);

  // Brings the rows to `devices` in their order: rows of devices that left are removed, new
  // devices inserted, moved ones moved, and a row whose shown values changed is reported changed.
  void Show(const std::vector<VpnDevice>& devices, const std::optional<std::string>& current_id);

  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  static DeviceListRow RowOf(const VpnDevice& device, const std::optional<std::string>& current_id);
};

}  // namespace kivovpn::app
