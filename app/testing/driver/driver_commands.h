// The commands the driver answers: controller operations, the controller's state, a sign-in made
// beside the controller and one raw channel call, each a coroutine from its JSON arguments to its
// JSON result.
#pragma once

#include <qcorotask.h>

#include <map>
#include <string>
#include <vector>

#include "app/core/app_controller.h"
#include "app/runtime/channel_client.h"
#include "app/testing/driver/typed_value_json.h"

namespace kivovpn::app::driver {

// What a command works on; both outlive every command the driver runs.
struct DriverTarget {
  AppController& controller;
  ChannelClient& channels;
};

// A command throws for arguments it cannot read (std::invalid_argument, nlohmann's exceptions)
// and passes on what the operation throws.
using DriverCommand = QCoro::Task<Json> (*)(DriverTarget target, Json arguments);

// Every command by name, "commands" included (it lists the names).
const std::map<std::string, DriverCommand, std::less<>>& DriverCommands();

}  // namespace kivovpn::app::driver
