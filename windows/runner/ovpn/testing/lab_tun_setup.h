// The host's tunnel setup for tests in the network lab: gives the engine's device its pushed IPv4
// address with `ip` inside the client namespace, as the real host's network layer would.
#pragma once

#include <string>

#include "windows/runner/ovpn/client/tun_setup.h"

namespace kivovpn::ovpn::testing {

class LabTunSetup : public TunSetup {
 public:
  explicit LabTunSetup(std::string namespace_name) : namespace_(std::move(namespace_name)) {}
  // Replaces the device's addresses with the pushed IPv4 address; false when none was pushed or
  // `ip` failed.
  bool Establish(const TunBuilderCapture& capture, const TunAdapter& adapter,
                 std::string& error) override;
  // The device and its address go with the session.
  void Destroy() override {}

 private:
  std::string namespace_;
};

}  // namespace kivovpn::ovpn::testing
