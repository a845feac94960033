// The host's seam for configuring the tunnel adapter: the engine opens the device itself and
// hands the captured settings to the setup when the server's reply is in, and tears it down when
// the session ends or starts over.
#pragma once

#include <cstdint>
#include <string>

#include "windows/runner/ovpn/client/tun_builder_capture.h"

namespace kivovpn::ovpn {

struct TunAdapter {
  std::string name;
  uint32_t index = 0;
};

class TunSetup {
 public:
  virtual ~TunSetup() = default;
  // Configures addresses, routes and DNS; false with a message ends the session with
  // TUN_SETUP_FAILED. Called again after every reconnection.
  virtual bool Establish(const TunBuilderCapture& capture, const TunAdapter& adapter,
                         std::string& error) = 0;
  // Undoes Establish; safe to call when nothing is set up.
  virtual void Destroy() = 0;
};

}  // namespace kivovpn::ovpn
