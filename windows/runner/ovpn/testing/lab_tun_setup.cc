/*
 * Picks the pushed IPv4 address out of the captured tunnel options and puts it on the engine's
 * device by running `ip` in the client namespace.
 */
#include "windows/runner/ovpn/testing/lab_tun_setup.h"

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_command.h"

namespace kivovpn::ovpn::testing {

bool LabTunSetup::Establish(const TunBuilderCapture& capture, const TunAdapter& adapter,
                            std::string& error) {
  const int index = capture.tunnel_address_index_ipv4;
  // The index is checked against both ends of the list before it is used.
  if (index < 0 || static_cast<size_t>(index) >= capture.tunnel_addresses.size()) {
    error = "no IPv4 tunnel address was pushed";
    return false;
  }
  const TunAddress& address = capture.tunnel_addresses[static_cast<size_t>(index)];
  // Called again after a reconnection: the earlier address goes first.
  platform::RunLabCommand({"ip", "-n", namespace_, "address", "flush", "dev", adapter.name});
  return platform::RunLabCommand({"ip", "-n", namespace_, "address", "add",
                                  address.address + "/" + std::to_string(address.prefix_length),
                                  "dev", adapter.name},
                                 &error) == platform::kErrorSuccess;
}

}  // namespace kivovpn::ovpn::testing
