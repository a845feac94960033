#include "app/core/tests/controller_test_rig.h"

#include <utility>

#include "app/runtime/suspended_tasks.h"

namespace kivovpn::app::testing {

codec::TypedValue ProtectionStatusValue(bool active, bool kill_switch, bool owned_by_another_user) {
  return codec::TypedValueMap{{"active", active},
                              {"killSwitch", kill_switch},
                              {"ownedByAnotherUser", owned_by_another_user},
                              {"phase", active ? "prepared" : "inactive"}};
}

namespace {

// Nothing the tests reach goes out: the account client's origin is a closed local port.
ApiClientSettings TestApiSettings() {
  return {.base_uri = "https://127.0.0.1:9",
          .builtin_origin = "https://api.kivo.test",
          .ca_bundle = {}};
}

AppController* MakeController(ChannelClient& channels, TimerService& timers, const Clock& clock,
                              ApiClientSettings api, std::string browser_sign_in_page) {
  RequireCoreApplication();
  return new AppController(AppControllerEnvironment{channels, timers, clock, std::move(api),
                                                    std::move(browser_sign_in_page)});
}

}  // namespace

ControllerTestRig::ControllerTestRig() : ControllerTestRig(TestApiSettings()) {}

ControllerTestRig::ControllerTestRig(ApiClientSettings api, std::string browser_sign_in_page)
    : controller(MakeController(channels, timers, clock, std::move(api),
                                std::move(browser_sign_in_page))),
      peer(*controller) {
  store.Script("read", ScriptedAnswer::Value(nullptr));
  store.Script("write", ScriptedAnswer::Value(nullptr));
  store.Script("delete", ScriptedAnswer::Value(nullptr));
  for (ScriptedChannelEnd* tunnel : {&wireguard, &openvpn}) {
    tunnel->Script("isConnected", ScriptedAnswer::Value(false));
    tunnel->Script("isNetworkProtectionActive", ScriptedAnswer::Value(false));
    tunnel->Script("networkProtectionStatus",
                   ScriptedAnswer::Value(ProtectionStatusValue(false, false)));
    tunnel->Script("disconnect", ScriptedAnswer::Value(nullptr));
  }
  openvpn.Script("isAvailable", ScriptedAnswer::Value(true));
  window.Script("isLaunchAtStartupEnabled", ScriptedAnswer::Value(false));
  window.Script("setLaunchAtStartup", ScriptedAnswer::Value(nullptr));
}

ControllerTestRig::~ControllerTestRig() {
  // What the controller started (the update check) ends before it goes, and what it armed
  // (timers) with it, before the channels go.
  SettleLoop();
  // What still waits for an answer (a test that stopped early) ends here, as with the runtime's
  // end, while the timers and channels its frames hold on to are still there.
  EndSuspendedTasks();
  controller.reset();
  SettleLoop();
}

std::vector<std::pair<std::string, bool>> ShownDeviceRows(AppController& controller) {
  DeviceListModel& model = *controller.deviceListModel();
  std::vector<std::pair<std::string, bool>> rows;
  for (int i = 0; i < model.rowCount(); ++i) {
    const QModelIndex index = model.index(i, 0);
    rows.emplace_back(model.data(index, DeviceListModel::kIdRole).toString().toStdString(),
                      model.data(index, DeviceListModel::kIsCurrentRole).toBool());
  }
  return rows;
}

}  // namespace kivovpn::app::testing
