// The tunnel service's process: `kivovpn-service --kivovpn-wireguard-service <conf>` run by the
// service manager. It reads the configuration file, runs the tunnel until it is stopped (or its
// device ends) and tears it down. The adapter is named after the file: KivoVPN.conf gives the
// adapter KivoVPN.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "windows/runner/common/runtime/service_names.h"

namespace kivovpn::wireguard {

using runtime::kTunnelServiceName;

// 0 when the service ran under the service manager and stopped as asked, 1 otherwise (not started
// by the manager, a configuration it could not read, a tunnel it could not bring up, a device that
// ended on its own).
uint32_t RunTunnelServiceHost(const std::string& configuration_path);

// The adapter name of a configuration path: the file name without ".conf"; empty when the path
// does not end so or the rest is no interface name.
std::string AdapterNameOfConfiguration(std::string_view configuration_path);

}  // namespace kivovpn::wireguard
