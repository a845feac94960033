/*
 * Turns locations into the strings that QML reads, as rows of a list model or as single maps. Show
 * builds one row per location in the given order and hands the whole set to the base class. RowOf
 * is the shared conversion, so the model and LocationValue give the same texts for the same
 * location.
 */
#include "app/core/locations/location_list_model.h"

#include <string>

namespace kivovpn::app {
namespace {

QString FromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QStringList ProtocolNames(const Location& location) {
  QStringList names;
  // Whatever is not kOpenVpn is named "wireguard", so a further protocol would need its own branch
  // here.
  for (VpnProtocol protocol : location.supported_protocols) {
    names.append(protocol == VpnProtocol::kOpenVpn ? QStringLiteral("openvpn")
                                                   : QStringLiteral("wireguard"));
  }
  return names;
}

LocationListRow RowOf(const Location& location) {
  return LocationListRow{.id = FromUtf8(location.id),
                         .display_name = FromUtf8(location.display_name),
                         .city = FromUtf8(location.city),
                         .country_code = FromUtf8(location.country_code),
                         .protocols = ProtocolNames(location)};
}

}  // namespace

LocationListModel::LocationListModel(QObject* parent) : RowListModel<LocationListRow>(parent) {}

void LocationListModel::Show(const std::vector<Location>& ordered) {
  std::vector<LocationListRow> wanted;
  wanted.reserve(ordered.size());
  for (const Location& location : ordered) wanted.push_back(RowOf(location));
  ShowRows(wanted);
}

QVariant LocationListModel::data(const QModelIndex& index, int role) const {
  const LocationListRow* row = RowAt(index);
  // An index without a row answers with an invalid QVariant, as does a role not handled below.
  if (row == nullptr) return {};
  switch (role) {
    case kIdRole:
      return row->id;
    case Qt::DisplayRole:
    case kDisplayNameRole:
      return row->display_name;
    case kCityRole:
      return row->city;
    case kCountryCodeRole:
      return row->country_code;
    case kProtocolsRole:
      return row->protocols;
    default:
      return {};
  }
}

QHash<int, QByteArray> LocationListModel::roleNames() const {
  // QML binds to these strings. The id is "locationId" here but "id" in LocationValue's map; the
  // other four names are the same in both. A new role needs an entry here and a case in data().
  return {{kIdRole, "locationId"},
          {kDisplayNameRole, "displayName"},
          {kCityRole, "city"},
          {kCountryCodeRole, "countryCode"},
          {kProtocolsRole, "protocols"}};
}

QVariantMap LocationValue(const Location& location) {
  const LocationListRow row = RowOf(location);
  return {{QStringLiteral("id"), row.id},
          {QStringLiteral("displayName"), row.display_name},
          {QStringLiteral("city"), row.city},
          {QStringLiteral("countryCode"), row.country_code},
          {QStringLiteral("protocols"), row.protocols}};
}

}  // namespace kivovpn::app
