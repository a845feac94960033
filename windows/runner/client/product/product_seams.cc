/*
 * Builds the client's long-lived product objects once and exposes them to the window host as a
 * table of functions. The constructor wires the broker connection, its calls, the secure store,
 * the native log writer and the tunnel runtime together; Build then returns closures over them,
 * and the channels are made when the host calls those closures with an engine. Most closures hold
 * a plain pointer to this object, so it must outlive their last use, including the broker shutdown
 * after the event loop.
 */
#include "windows/runner/client/product/product_seams.h"

#include <string>
#include <utility>

#include "windows/runner/client/broker/installation_mode.h"
#include "windows/runner/client/broker/portable_bootstrap.h"
#include "windows/runner/client/diagnostics/diagnostics_channel.h"
#include "windows/runner/client/diagnostics/diagnostics_store_channel.h"
#include "windows/runner/client/secure_store/secure_store_channel.h"
#include "windows/runner/client/tls_trust/tls_trust_channel.h"
#include "windows/runner/client/update/system_update_jobs.h"
#include "windows/runner/client/update/update_channel.h"
#include "windows/runner/client/update/update_environment.h"
#include "windows/runner/client/vpn/openvpn_availability.h"
#include "windows/runner/common/account_service/api_host_name.h"
#include "windows/runner/common/dco_package/dco_package.h"
#include "windows/runner/common/native_diagnostics/utc_clock.h"
#include "windows/runner/platform/core/module_path.h"

namespace kivovpn::client {
namespace {

// The update channel as the main window holds its worker channels.
class UpdateWorkerChannel final : public WorkerChannel {
 public:
  // The parameter is moved from first, so the channel is given *window_, the member. That member
  // must stay declared before channel_: it is then initialised earlier and destroyed later.
  UpdateWorkerChannel(engine::Engine& engine, std::shared_ptr<WindowMessageTarget> window)
      : window_(std::move(window)),
        channel_(engine.messenger(), *window_, UpdateEnvironmentSources::System([] {
                   return std::string(InstallationModeName(DetectInstallationMode()));
                 }),
                 MakeUpdateJobs(UpdateJobContext::System())) {}

  void DeliverResults() override { channel_.DeliverResults(); }

 private:
  std::shared_ptr<WindowMessageTarget> window_;  // outlives the channel's worker
  UpdateChannel channel_;
};

}  // namespace

bool SystemMeetsBootstrapMinimum(const platform::OsInfo& os) {
  platform::OsDescription description;
  // A system that cannot be described, or has no build, counts as not meeting the minimum.
  if (!os.Read(description) || description.build.empty()) return false;
  return MeetsBootstrapMinimumVersion(kStandInSystemMajor, kStandInSystemMinor,
                                      kStandInSystemBuild);
}

// Members are initialised in the order the class declares them, whatever the order here. That
// order has to keep launcher_ ahead of broker_environment_, which dereferences it, and the broker
// connection ahead of the calls and the tunnel runtime built on it. The closure over os holds a
// reference, so os must outlive this object.
ProductSeams::ProductSeams(const platform::SystemPaths& paths, const platform::Clock& clock,
                           platform::Sleeper& sleeper, const platform::OsInfo& os)
    : paths_(paths),
      launcher_(platform::SystemElevatedLauncher()),
      broker_environment_(paths, clock, sleeper, *launcher_, broker::MachineInstallationMode,
                          [&os] { return SystemMeetsBootstrapMinimum(os); }),
      broker_connection_(broker_environment_),
      broker_calls_(broker_connection_),
      secure_store_(std::make_shared<secure_store::SecureStore>(paths, clock, sleeper)),
      native_files_(paths, native_diagnostics::SystemUtcClock(),
                    native_diagnostics::CallerPolicy::kOwnUserWhenNoCaller),
      native_writer_(native_files_),
      vpn_runtime_(broker_connection_, vpn::SystemTunnelServiceQuery(paths, clock, sleeper)),
      local_diagnostics_({paths, broker::MachineInstallationMode,
                          [this](bool& unavailable) { return QuickBrokerStatus(unavailable); },
                          platform::TryGetModulePath}) {}

HostSeams ProductSeams::Build() {
  HostSeams seams;

  // The broker worker and the calls it carries out.
  seams.start_broker_worker = [this](std::shared_ptr<WindowMessageTarget> window) {
    // The worker is started with a raw pointer. The parameter keeps the target alive during the
    // call, and broker_window_ takes over the ownership once the start succeeds; after a failure
    // nothing is retained.
    if (!window || !broker_calls_.StartBrokerWorker(window.get())) return false;
    broker_window_ = std::move(window);
    return true;
  };
  seams.deliver_broker_results = [this] { broker_calls_.DeliverBrokerResults(); };
  seams.cancel_broker_calls = [this] { broker_calls_.CancelBrokerCalls(); };

  // After the event loop.
  seams.uses_installed_service = [this] { return broker_connection_.UsesInstalledService(); };
  seams.broker_shutdown_at_exit = [this] { broker_connection_.BrokerShutdownAtExit(); };

  // The channels without a worker of their own.
  seams.register_secure_store_channel = [this](engine::Engine& engine) {
    // The channel is passed the shared pointer to the same store that the tunnel channels below
    // use by reference, so there is one store for them all.
    RegisterSecureStoreChannel(engine.messenger(), secure_store_);
  };
  seams.register_openvpn_channel = [this](engine::Engine& engine) {
    // The returned channel is held in a member, since it has to live beyond this call; registering
    // again replaces the earlier one. Availability is looked up in the program's module directory
    // when the callback is called, not at registration.
    openvpn_channel_ = vpn::RegisterOpenVpnChannel(
        engine.messenger(), {broker_calls_, vpn_runtime_, native_writer_, *secure_store_},
        [] { return vpn::IsOpenVpnAvailable(network::GetModuleDirectory()); });
  };
  seams.register_wireguard_channel = [this](engine::Engine& engine) {
    // Given the same broker calls, runtime, log writer and store as the OpenVPN channel, so both
    // tunnel kinds share that state.
    wireguard_channel_ = vpn::RegisterWireGuardChannel(
        engine.messenger(), {broker_calls_, vpn_runtime_, native_writer_, *secure_store_});
  };
  seams.register_diagnostics_channel = [this](engine::Engine& engine) {
    // The channel and local_diagnostics_ both get the broker's state through QuickBrokerStatus.
    diagnostics::RegisterDiagnosticsChannel(
        engine.messenger(), local_diagnostics_, broker_calls_,
        [this](bool& unavailable) { return QuickBrokerStatus(unavailable); });
  };

  // The channels with a worker: updates, the diagnostics store and the TLS trust checks (of the
  // same account-service host as the application module's, as this machine names it).
  seams.create_update_channel = [](engine::Engine& engine,
                                   std::shared_ptr<WindowMessageTarget> window) {
    // Ownership goes to the caller. This closure captures nothing, and the channel holds its own
    // share of the window target.
    return std::unique_ptr<WorkerChannel>(
        std::make_unique<UpdateWorkerChannel>(engine, std::move(window)));
  };
  seams.create_diagnostics_store_channel = CreateDiagnosticsStoreChannel;
  // The host name and the trust store are evaluated here, while Build runs, and not when the host
  // later asks for a channel; a later change of the host name needs a new Build.
  seams.create_tls_trust_channel =
      TlsTrustChannelFactory({wireguard::ReadApiHostName(paths_), SystemTrustStore(paths_), {}});

  // Separate from the destructor, so that the host chooses when local diagnostics stop while the
  // other members still exist.
  seams.shutdown_local_diagnostics = [this] { local_diagnostics_.Shutdown(); };

  return seams;
}

}  // namespace kivovpn::client
