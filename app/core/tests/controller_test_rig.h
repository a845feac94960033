// The controller in its tests: scripted ends of every channel it uses on one real messenger pair,
// virtual time, and a peer that reaches the controller's private state and steps.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/app_controller.h"
#include "app/core/testing/app_controller_peer.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/scripted_channel_end.h"
#include "app/runtime/testing/virtual_timer_service.h"
#include "windows/runner/engine/public/messenger_pair.h"

namespace kivovpn::app::testing {

// A task left running while the test answers its channel calls.
class Started {
 public:
  explicit Started(QCoro::Task<> task) : outcome_(std::make_shared<detail::TaskOutcome<void>>()) {
    detail::AwaitInto<void>(std::move(task), outcome_);
  }
  bool done() const { return outcome_->done; }
  std::exception_ptr failure() const { return outcome_->failure; }
  // Turns the loop until the task ended; true when it ended without a failure.
  [[nodiscard]] bool Finish() const {
    return TurnLoopUntil([&] { return outcome_->done; }) && !outcome_->failure;
  }

 private:
  std::shared_ptr<detail::TaskOutcome<void>> outcome_;
};

// A network protection status map as the tunnel channels send it.
codec::TypedValue ProtectionStatusValue(bool active, bool kill_switch,
                                        bool owned_by_another_user = false);

// The controller on a quiet desktop client: nothing stored, no tunnel and no protection, OpenVPN
// available, launching at sign-in off. Tests script the ends before they start an operation.
class ControllerTestRig {
 public:
  ControllerTestRig();
  // The account client and the update check reach `api` (a local account service); a browser
  // sign-in opens `browser_sign_in_page`.
  explicit ControllerTestRig(ApiClientSettings api, std::string browser_sign_in_page = {});
  ~ControllerTestRig();

  engine::MessengerPair pair;
  ChannelClient channels{pair.app()};
  VirtualClock clock;
  VirtualTimerService timers{clock};
  ScriptedChannelEnd store{pair, kSecureStoreChannel};
  ScriptedChannelEnd wireguard{pair, kWireGuardChannel};
  ScriptedChannelEnd openvpn{pair, kOpenVpnChannel};
  ScriptedChannelEnd window{pair, kWindowChannel};
  ScriptedChannelEnd update{pair, kUpdateChannel};
  std::unique_ptr<AppController> controller;
  AppControllerPeer peer;
};

// The rows the devices page lists: each device's id, and whether it is marked this computer's.
std::vector<std::pair<std::string, bool>> ShownDeviceRows(AppController& controller);

}  // namespace kivovpn::app::testing
