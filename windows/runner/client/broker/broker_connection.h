// One broker call for the desktop client: find who should answer (the installed service, or a
// broker this client started), start or install it when the call allows, prove the pipe's server
// is that process, then one framed request, its reply and the ACK1 acknowledgement.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "windows/runner/client/broker/broker_environment.h"
#include "windows/runner/client/broker/broker_transactor.h"

namespace kivovpn::client::broker {

inline constexpr uint64_t kExchangeBudgetMs = 75'000;
inline constexpr uint64_t kSnapshotExchangeBudgetMs = 1'000;
inline constexpr uint64_t kServiceRetryMs = 2'000;
inline constexpr uint64_t kBrokerStartBudgetMs = 30'000;
inline constexpr uint64_t kPipePollMs = 75;
inline constexpr std::string_view kSnapshotMethod = "diagnostics.collectSnapshot";
inline constexpr std::string_view kShutdownMethod = "broker.shutdown";

// Whether a broker can be asked now, without starting one.
struct BrokerStatus {
  bool known = false;
  bool present = false;
};

// The errors after which the service's pipe may still come.
bool IsRetryablePipeError(uint32_t error);

class BrokerConnection final : public BrokerTransactor {
 public:
  explicit BrokerConnection(BrokerEnvironment& environment) : environment_(environment) {}

  BrokerOutcome BrokerTransact(const codec::MethodCall& call, BrokerStart start,
                               BrokerTarget target, platform::WaitHandle shutdown) override;

  // Whether there is a broker to ask; `installation_unavailable` when the mode is unknown.
  BrokerStatus QuickBrokerStatus(bool& installation_unavailable);
  bool BrokerMayBeRunning();
  // A non-portable copy whose service runs, or whose service cannot be queried.
  bool UsesInstalledService();
  // After the message loop: broker.shutdown to a broker this client started, then forgets it.
  void BrokerShutdownAtExit();

  uint32_t started_broker_pid() const { return broker_pid_.load(); }

 private:
  enum class CallKind : uint8_t { kOrdinary, kSnapshot };

  std::unique_ptr<platform::PipeEnd> ConnectBroker(BrokerStart start, BrokerTarget target,
                                                   CallKind kind, platform::WaitHandle shutdown,
                                                   bool& installation_refused, uint32_t& error);
  std::unique_ptr<platform::PipeEnd> ConnectStartedBroker(bool portable, BrokerStart start,
                                                          CallKind kind,
                                                          platform::WaitHandle shutdown,
                                                          bool& installation_refused,
                                                          uint32_t& error);
  std::unique_ptr<platform::PipeEnd> ConnectInstalledService(platform::WaitHandle shutdown,
                                                             bool& installation_refused,
                                                             uint32_t& error);
  std::unique_ptr<platform::PipeEnd> RetryRunningService(uint32_t service_pid,
                                                         platform::WaitHandle shutdown,
                                                         uint32_t& error);
  std::unique_ptr<platform::PipeEnd> OpenServicePipe(uint32_t& error);
  std::unique_ptr<platform::PipeEnd> OpenStartedBrokerPipe(uint32_t& error);
  void CheckServiceInstallResult(const BrokerProcess& installer);
  // Under the transaction lock.
  void RecordBroker(std::shared_ptr<BrokerProcess> broker);
  void ForgetBroker();
  std::shared_ptr<BrokerProcess> StartedBroker();

  BrokerEnvironment& environment_;
  std::mutex transaction_;  // held for the whole of one transaction
  // The started broker. Written under the transaction lock; its own lock lets the status calls
  // read it while a transaction runs.
  std::mutex broker_mutex_;
  std::shared_ptr<BrokerProcess> broker_;
  std::atomic<uint32_t> broker_pid_{0};
  std::filesystem::path broker_image_;  // the portable broker's image; empty otherwise
};

}  // namespace kivovpn::client::broker
