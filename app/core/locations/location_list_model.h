// The catalogue as the locations page lists it, in the page's order. Rows change one at a time,
// so a view keeps its place when a favourite or a connection moves a location.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <vector>

#include "app/core/row_list_model.h"
#include "app/model/models.h"

namespace kivovpn::app {

struct LocationListRow {
  QString id;
  QString display_name;
  QString city;
  QString country_code;
  QStringList protocols;

  bool operator==(const LocationListRow&) const = default;
};

class LocationListModel : public RowListModel<LocationListRow> {
  Q_OBJECT

 public:
  enum Role {
    kIdRole = Qt::UserRole + 1,
    kDisplayNameRole,
    kCityRole,
    kCountryCodeRole,
    kProtocolsRole,
  };

  explicit LocationListModel(QObject* parent = nullptr);

  // Brings the rows to `ordered`, in its order.
  void Show(const std::vector<Location>& ordered);

  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
};

// A location as the pages read it: id, displayName, city, countryCode and protocols
// ("wireguard", "openvpn"); an empty map for none.
QVariantMap LocationValue(const Location& location);

}  // namespace kivovpn::app
