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

  // Settings, start-up and update reports.
  void SetStatus(VpnStatus status) { controller_.machine_.Invalidate(status); }
  void SetCommandRunning(bool running) { controller_.command_running_ = running; }
  void SetUpdateInstalling(bool installing) { controller_.update_installing_ = installing; }
  void SetSigningOut(bool signing_out) { controller_.signing_out_ = signing_out; }
  void SetRetainedProtocol(std::optional<VpnProtocol> protocol) {
    controller_.retained_protocol_ = protocol;
  }
  void SetVerificationRunning(bool running) { controller_.runtime_verification_running_ = running; }
  void SetDeferredStartupAutoConnect(bool deferred) {
    controller_.deferred_startup_auto_connect_ = deferred;
  }
  void AdvanceSessionEpoch() { ++controller_.session_epoch_; }
  int pending_preference_saves() const { return controller_.pending_preference_saves_; }
  int pending_security_saves() const { return controller_.pending_security_saves_; }
  bool token_store_unreadable() const { return controller_.token_store_unreadable_; }
  const std::optional<std::string>& last_reported_update_failure_code() const {
    return controller_.last_reported_update_failure_code_;
  }
  void OnUpdateChanged() { controller_.OnUpdateChanged(); }
  // The switches the tunnel channels get with their next call: sent here by preparing the
  // protection of `protocol`.
  QCoro::Task<> PrepareNetworkProtection(VpnProtocol protocol) {
    if (protocol == VpnProtocol::kOpenVpn) return controller_.openvpn_.PrepareNetworkProtection();
    return controller_.wireguard_.PrepareNetworkProtection();
  }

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
