#include "windows/runner/client/product/product_seams.h"

#include <string>
#include <utility>

#include "windows/runner/client/broker/installation_mode.h"
#include "windows/runner/client/broker/portable_bootstrap.h"
#include "windows/runner/client/update/update_channel.h"
#include "windows/runner/client/update/update_environment.h"

namespace kivovpn::client {
namespace {

// The update channel as the main window holds its worker channels.
class UpdateWorkerChannel final : public WorkerChannel {
 public:
  UpdateWorkerChannel(engine::Engine& engine, std::shared_ptr<WindowMessageTarget> window)
      : window_(std::move(window)),
        channel_(engine.messenger(), *window_, UpdateEnvironmentSources::System([] {
                   return std::string(InstallationModeName(DetectInstallationMode()));
                 })) {}

  void DeliverResults() override { channel_.DeliverResults(); }

 private:
  std::shared_ptr<WindowMessageTarget> window_;  // outlives the channel's worker
  UpdateChannel channel_;
};

}  // namespace

bool SystemMeetsBootstrapMinimum(const platform::OsInfo& os) {
  platform::OsDescription description;
  if (!os.Read(description) || description.build.empty()) return false;
  return MeetsBootstrapMinimumVersion(kStandInSystemMajor, kStandInSystemMinor,
                                      kStandInSystemBuild);
}

ProductSeams::ProductSeams(const platform::SystemPaths& paths, const platform::Clock& clock,
                           platform::Sleeper& sleeper, const platform::OsInfo& os)
    : launcher_(platform::SystemElevatedLauncher()),
      broker_environment_(paths, clock, sleeper, *launcher_, broker::MachineInstallationMode,
                          [&os] { return SystemMeetsBootstrapMinimum(os); }),
      broker_connection_(broker_environment_),
      broker_calls_(broker_connection_) {}

HostSeams ProductSeams::Build() {
  HostSeams seams;

  // The broker worker and the calls it carries out.
  seams.start_broker_worker = [this](std::shared_ptr<WindowMessageTarget> window) {
    if (!window || !broker_calls_.StartBrokerWorker(window.get())) return false;
    broker_window_ = std::move(window);
    return true;
  };
  seams.deliver_broker_results = [this] { broker_calls_.DeliverBrokerResults(); };
  seams.cancel_broker_calls = [this] { broker_calls_.CancelBrokerCalls(); };

  // After the event loop.
  seams.uses_installed_service = [this] { return broker_connection_.UsesInstalledService(); };
  seams.broker_shutdown_at_exit = [this] { broker_connection_.BrokerShutdownAtExit(); };

  // The update channel, with its downloads and hand-off still the stand-in jobs.
  seams.create_update_channel = [](engine::Engine& engine,
                                   std::shared_ptr<WindowMessageTarget> window) {
    return std::unique_ptr<WorkerChannel>(
        std::make_unique<UpdateWorkerChannel>(engine, std::move(window)));
  };

  return seams;
}

}  // namespace kivovpn::client
