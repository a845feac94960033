// The controller in its tests: scripted ends of every channel it uses on one real messenger pair,
// virtual time, and a peer that reaches the controller's private state and steps.
#pragma once

#include <memory>

#include "app/core/app_controller.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/scripted_channel_end.h"
#include "app/runtime/testing/virtual_timer_service.h"
#include "windows/runner/engine/public/messenger_pair.h"

namespace kivovpn::app::testing {

// What the tests arrange or read that the controller keeps to itself.
class AppControllerPeer {
 public:
  explicit AppControllerPeer(AppController& controller) : controller_(controller) {}

  AppController& controller() { return controller_; }

 private:
  AppController& controller_;
};

// A network protection status map as the tunnel channels send it.
codec::TypedValue ProtectionStatusValue(bool active, bool kill_switch,
                                        bool owned_by_another_user = false);

// The controller on a quiet desktop client: nothing stored, no tunnel and no protection, OpenVPN
// available, launching at sign-in off. Tests script the ends before they start an operation.
class ControllerTestRig {
 public:
  ControllerTestRig();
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

}  // namespace kivovpn::app::testing
