// The real program's parts behind the main window's hooks: the broker call queue on the machine's
// broker connection, the channels and the diagnostics. Lives from before the window to after the
// event loop, so everything a channel holds on to outlives the engine.
#pragma once

#include <memory>

#include "windows/runner/client/broker/broker_call_queue.h"
#include "windows/runner/client/broker/broker_connection.h"
#include "windows/runner/client/broker/system_broker_environment.h"
#include "windows/runner/client/diagnostics/local_diagnostics.h"
#include "windows/runner/client/host/host_seams.h"
#include "windows/runner/client/vpn/openvpn_channel.h"
#include "windows/runner/client/vpn/vpn_runtime_probe.h"
#include "windows/runner/client/vpn/wireguard_channel.h"
#include "windows/runner/common/native_diagnostics/native_diagnostic_files.h"
#include "windows/runner/common/native_diagnostics/native_diagnostics.h"
#include "windows/runner/common/secure_store/secure_store.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/os_info.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/ipc/elevated_launcher.h"

namespace kivovpn::client {

// The portable bootstrap's gate on the system: the system must describe itself (the kernel
// answers), and then counts as the Windows release this build keeps the behaviour of.
bool SystemMeetsBootstrapMinimum(const platform::OsInfo& os);

class ProductSeams {
 public:
  // Everything given must outlive this object.
  ProductSeams(const platform::SystemPaths& paths, const platform::Clock& clock,
               platform::Sleeper& sleeper, const platform::OsInfo& os);
  ProductSeams(const ProductSeams&) = delete;
  ProductSeams& operator=(const ProductSeams&) = delete;

  // The hooks of the main window, each bound to this object.
  HostSeams Build();

  // The queue the VPN and diagnostics channels hand their broker calls to.
  broker::BrokerCallQueue& broker_calls() { return broker_calls_; }

 private:
  broker::BrokerStatus QuickBrokerStatus(bool& installation_unavailable) {
    return broker_connection_.QuickBrokerStatus(installation_unavailable);
  }

  const platform::SystemPaths& paths_;
  std::unique_ptr<platform::ElevatedLauncher> launcher_;
  broker::SystemBrokerEnvironment broker_environment_;
  broker::BrokerConnection broker_connection_;
  // The main window as the broker worker posts to it, held until the worker has stopped.
  std::shared_ptr<WindowMessageTarget> broker_window_;
  // Declared after what it calls so that it goes first: its teardown stops the worker and cancels
  // its calls.
  broker::BrokerCallQueue broker_calls_;

  // What the channels stand on.
  std::shared_ptr<secure_store::SecureStore> secure_store_;
  native_diagnostics::NativeDiagnostics native_files_;
  native_diagnostics::NativeDiagnosticFiles native_writer_;
  vpn::VpnRuntimeProbe vpn_runtime_;
  diagnostics::LocalDiagnostics local_diagnostics_;

  // The two VPN channels; each takes its handler away when it goes.
  std::unique_ptr<vpn::WireGuardChannel> wireguard_channel_;
  std::unique_ptr<vpn::OpenVpnChannel> openvpn_channel_;
};

}  // namespace kivovpn::client
