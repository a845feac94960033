// Our engine's adapter configuration on this machine: the network layer's setup run on the
// session's worker thread (with the session's control and expectation slot bound), and the
// factory the engine gives each session.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "windows/runner/ovpn/client/tun_setup.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/service/network/setup.h"
#include "windows/runner/service/openvpn/thread_setup_timer.h"

namespace kivovpn::openvpn {

class NetworkTunSetup final : public ovpn::TunSetup {
 public:
  NetworkTunSetup(platform::SystemPaths paths, const platform::Clock& clock);
  // Drops the delayed route step first: it holds the setup.
  ~NetworkTunSetup() override;

  // The setup's failure text ("activation network contract mismatch", "Windows network
  // configuration failed", ...) or why the adapter could not be read.
  bool Establish(const ovpn::TunBuilderCapture& capture, const ovpn::TunAdapter& adapter,
                 std::string& error) override;
  void Destroy() override;

  const network::Setup& setup() const { return *setup_; }

 private:
  std::shared_ptr<ThreadSetupTimer> timer_;
  std::shared_ptr<network::Setup> setup_;
  // Opened by the first Establish, on the worker thread, in the namespace the session runs in.
  std::unique_ptr<platform::NetworkInterfaces> interfaces_;
};

using NewTunSetup = std::function<std::unique_ptr<ovpn::TunSetup>()>;

// A NetworkTunSetup for each session; `clock` must outlive every one.
NewTunSetup MakeNetworkTunSetupFactory(platform::SystemPaths paths, const platform::Clock& clock);

}  // namespace kivovpn::openvpn
