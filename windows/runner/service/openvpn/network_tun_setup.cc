/*
 * Runs the network layer's setup for one session and turns its result into a bool and an error
 * text. Establish opens the interface table if needed, finds the adapter by index and hands both
 * to the shared setup, which Destroy later undoes. The factory makes a fresh object, with its own
 * timer and setup, on each call.
 */
#include "windows/runner/service/openvpn/network_tun_setup.h"

#include <sstream>
#include <utility>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/service/network/network_command.h"
#include "windows/runner/service/phase_marks/phase_marks.h"

namespace kivovpn::openvpn {

NetworkTunSetup::NetworkTunSetup(platform::SystemPaths paths, const platform::Clock& clock)
    : timer_(std::make_shared<ThreadSetupTimer>(clock)),
      setup_(network::Setup::Create(std::move(paths), timer_, clock)) {}

NetworkTunSetup::~NetworkTunSetup() { setup_->CancelDelayedRouteStep(); }

bool NetworkTunSetup::Establish(const ovpn::TunBuilderCapture& capture,
                                const ovpn::TunAdapter& adapter, std::string& error) {
  // The engine's part: the control channel's handshake, the pushed settings and the adapter.
  phase_marks::MarkPhase("handshake");
  if (!interfaces_) {
    uint32_t code = platform::kErrorSuccess;
    // Kept for later calls once open; a failed open leaves it null, so the next Establish tries
    // again.
    interfaces_ = platform::NetworkInterfaces::Open(code);
    if (!interfaces_) {
      error = "cannot read the network interfaces (error " + std::to_string(code) + ")";
      return false;
    }
  }
  const auto interface = network::CommandInterface::FromIndex(*interfaces_, adapter.index);
  if (!interface) {
    error = "cannot find the tunnel adapter " + std::to_string(adapter.index);
    return false;
  }
  // The setup's step-by-step log is for a reader of its tests; the failure text is the answer.
  std::ostringstream log;
  // A result that tests true is a failure and carries the text; success is the empty result.
  if (const network::ActionResult failure =
          setup_->Establish(*interfaces_, capture, *interface, log)) {
    error = failure->text;
    return false;
  }
  return true;
}

void NetworkTunSetup::Destroy() {
  std::ostringstream log;
  setup_->Destroy(log);
}

NewTunSetup MakeNetworkTunSetupFactory(platform::SystemPaths paths, const platform::Clock& clock) {
  // The paths are copied into each setup, so the factory can be called repeatedly, while the clock
  // is held by reference.
  return [paths = std::move(paths), &clock]() -> std::unique_ptr<ovpn::TunSetup> {
    return std::make_unique<NetworkTunSetup>(paths, clock);
  };
}

}  // namespace kivovpn::openvpn
