// The devices page's list: rows follow the device list one at a time (never a reset), and each
// role shows what the page needs.
#include "app/core/device_list_model.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <chrono>
#include <string>
#include <vector>

namespace kivovpn::app {
namespace {

// Without a location the device's own stays unset. With one, the display name is derived from the
// id, "fra-1" giving "fra-1 1", so a test can tell a shown name from a shown id. The creation
// instant is the same for each device, so two calls with equal arguments build equal devices.
VpnDevice MakeDevice(std::string id, std::string name, std::optional<std::string> location) {
  VpnDevice device;
  device.device_id = std::move(id);
  device.name = std::move(name);
  if (location) {
    Location place;
    place.id = *location;
    place.display_name = *location + " 1";
    device.location = place;
  }
  device.created_at = UtcInstant(std::chrono::seconds(1'700'000'000));
  return device;
}

// Every structural signal the model sends, as one letter each: i(nsert), r(emove), m(ove),
// c(hange), R(eset).
class SignalLog {
 public:
  // The lambdas capture this and the connections name no receiver object, so nothing disconnects
  // them when the log goes. The log must stay where it is and live for as long as the model can
  // still send.
  explicit SignalLog(DeviceListModel& model) {
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [this] { log_ += 'i'; });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [this] { log_ += 'r'; });
    QObject::connect(&model, &QAbstractItemModel::rowsMoved, [this] { log_ += 'm'; });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [this] { log_ += 'c'; });
    QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { log_ += 'R'; });
  }
  // Empties the log as it reads it, so each expectation covers just the signals sent since the
  // previous one.
  std::string Take() { return std::exchange(log_, {}); }

 private:
  std::string log_;
};

// Values are read as text: a bool role gives "true" or "false", and a role without a value gives
// "".
std::vector<std::string> Column(const DeviceListModel& model, int role) {
  std::vector<std::string> values;
  for (int row = 0; row < model.rowCount(); ++row) {
    values.push_back(model.data(model.index(row), role).toString().toStdString());
  }
  return values;
}

TEST(DeviceListModel, RowsFollowTheListOneAtATime) {
  DeviceListModel model;
  SignalLog sent(model);
  const std::optional<std::string> current = "b";

  model.Show({MakeDevice("a", "Laptop", "fra-1"), MakeDevice("b", "Desktop", std::nullopt),
              MakeDevice("c", "Tablet", "par-1")},
             current);
  EXPECT_EQ(sent.Take(), "iii");
  EXPECT_EQ(Column(model, DeviceListModel::kIdRole), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Column(model, DeviceListModel::kNameRole),
            (std::vector<std::string>{"Laptop", "Desktop", "Tablet"}));
  EXPECT_EQ(Column(model, DeviceListModel::kLocationNameRole),
            (std::vector<std::string>{"fra-1 1", "", "par-1 1"}));
  EXPECT_EQ(Column(model, DeviceListModel::kIsCurrentRole),
            (std::vector<std::string>{"false", "true", "false"}));
  EXPECT_EQ(model.data(model.index(0), DeviceListModel::kCreatedDateRole).toDateTime(),
            QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC));

  // The same list again changes nothing.
  model.Show({MakeDevice("a", "Laptop", "fra-1"), MakeDevice("b", "Desktop", std::nullopt),
              MakeDevice("c", "Tablet", "par-1")},
             current);
  EXPECT_EQ(sent.Take(), "");

  // "a" left, "c" moved ahead and was renamed, "d" is new, and the binding is gone.
  model.Show({MakeDevice("c", "Tablet 2", "par-1"), MakeDevice("b", "Desktop", std::nullopt),
              MakeDevice("d", "Phone", "fra-1")},
             std::nullopt);
  // From a, b, c: "a" is removed (r), "c" moves above "b" (m), "c" changes its name and "b" loses
  // its current mark (c, c), then "d" is inserted (i).
  EXPECT_EQ(sent.Take(), "rmcci");
  EXPECT_EQ(Column(model, DeviceListModel::kIdRole), (std::vector<std::string>{"c", "b", "d"}));
  EXPECT_EQ(Column(model, DeviceListModel::kNameRole),
            (std::vector<std::string>{"Tablet 2", "Desktop", "Phone"}));
  EXPECT_EQ(Column(model, DeviceListModel::kIsCurrentRole),
            (std::vector<std::string>{"false", "false", "false"}));

  model.Show({}, std::nullopt);
  // Emptying the list removes the three rows singly; a reset would show here as "R".
  EXPECT_EQ(sent.Take(), "rrr");
  EXPECT_EQ(model.rowCount(), 0);
}

}  // namespace
}  // namespace kivovpn::app
