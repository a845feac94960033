// The OpenVPN module a serving run uses, with the machine's parts: the caller's secure store and
// diagnostic files, the data-channel-offload driver beside this program, the adapter
// configuration of the network layer, the engine and the operations the dispatcher calls.
#pragma once

#include "windows/runner/common/native_diagnostics/native_diagnostics.h"
#include "windows/runner/common/secure_store/secure_store.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/service/dispatch/system_dispatch_sources.h"
#include "windows/runner/service/network/dco_driver.h"
#include "windows/runner/service/network/tun_dco_device_layer.h"
#include "windows/runner/service/openvpn/openvpn_engine.h"
#include "windows/runner/service/openvpn/openvpn_operations.h"
#include "windows/runner/service/protection/network_protection.h"

namespace kivovpn::openvpn {

class SystemOpenVpnModule {
 public:
  // `policy` is the serving mode's rule for whose diagnostic files a caller-less thread writes.
  SystemOpenVpnModule(const platform::SystemPaths& paths,
                      protection::NetworkProtection& protection,
                      native_diagnostics::CallerPolicy policy);
  SystemOpenVpnModule(const SystemOpenVpnModule&) = delete;
  SystemOpenVpnModule& operator=(const SystemOpenVpnModule&) = delete;

  OpenVpnOperations& operations() { return operations_; }
  // What the diagnostics snapshot reads: the engine's probes and the driver's status.
  OpenVpnEngine& engine() { return engine_; }
  const network::DcoDriver& dco_driver() const { return dco_driver_; }

 private:
  const platform::SystemPaths paths_;  // the driver keeps a reference
  secure_store::SecureStore store_;
  native_diagnostics::NativeDiagnostics diagnostics_;
  dispatch::CallerTokenAccountSource caller_;
  network::TunDcoDeviceLayer dco_devices_;
  network::DcoDriver dco_driver_;
  OpenVpnEngine engine_;
  OpenVpnOperations operations_;
};

}  // namespace kivovpn::openvpn
