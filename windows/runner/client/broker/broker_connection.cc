/*
 * Carries one method call to the broker and brings back the reply bytes with a record of where a
 * failure stopped it. The call is encoded, a pipe is chosen by installation mode, target and start
 * permission, and then request, reply and acknowledgement share one deadline. The transaction lock
 * covers connecting and exchanging, so calls run one after another, while the status queries take
 * only the broker's own lock and can answer during a long call. Connection helpers return a null
 * pipe with the reason in `error`, which ends up in the outcome and the log.
 */
#include "windows/runner/client/broker/broker_connection.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "windows/runner/common/broker_pipe/broker_frames.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process_injection.h"

namespace kivovpn::client::broker {
namespace {

using platform::IsSignaled;
using platform::WaitHandle;

constexpr std::string_view kLogArea = "broker";
// An installer that is still running reports this as its exit code.
constexpr uint32_t kStillActive = 259;

}  // namespace

// Access denied and cancellation are not in this set, so RetryRunningService gives up on them at
// once instead of polling until its time is over.
bool IsRetryablePipeError(uint32_t error) {
  return error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound ||
         error == platform::kErrorSemTimeout || error == platform::kErrorPipeBusy ||
         error == platform::kErrorNoData || error == platform::kErrorPipeNotConnected;
}

BrokerOutcome BrokerConnection::BrokerTransact(const codec::MethodCall& call, BrokerStart start,
                                               BrokerTarget target, WaitHandle shutdown) {
  BrokerOutcome outcome;
  std::vector<uint8_t> encoded =
      codec::MethodCallCodec().EncodeMethodCall(call.method, call.arguments);
  const platform::SecretBytes request{std::span<const uint8_t>(encoded)};
  // Wiped here, before waiting for the lock and the exchange, so the encoded arguments do not
  // linger in a plain vector for the length of a slow call.
  platform::WipeAndClear(encoded);
  // Checked before the lock and before any broker is started. `error` stays 0, so the failure's
  // details carry no win32_error.
  if (request.empty() || request.size() > broker_pipe::BrokerFrameHeader::kMaxBodyLength) {
    outcome.stage = BrokerFailureStage::kRequestWrite;
    return outcome;
  }

  // Everything that changes the recorded broker or its image runs under this lock. The exchange
  // deadline is computed later, so time spent queueing here does not shorten it.
  std::lock_guard<std::mutex> lock(transaction_);
  const CallKind kind = call.method == kSnapshotMethod ? CallKind::kSnapshot : CallKind::kOrdinary;
  bool installation_refused = false;
  uint32_t error = platform::kErrorSuccess;
  const std::unique_ptr<platform::PipeEnd> pipe =
      ConnectBroker(start, target, kind, shutdown, installation_refused, error);
  if (!pipe) {
    outcome.error = error;
    outcome.stage =
        installation_refused ? BrokerFailureStage::kInstallation : BrokerFailureStage::kConnection;
    environment_.AppendNativeLogLine(kLogArea, "connection_failed", std::to_string(error));
    // The service refuses a client that runs code its starter chose, or that is traced, as
    // access denied: what it saw is this process's own to tell.
    if (error == platform::kErrorAccessDenied) {
      // When no injection is found, `refusal` stays empty and the failure is reported as a plain
      // connection error.
      if (const std::optional<platform::CodeInjection> injection =
              platform::InspectOwnInjection()) {
        outcome.refusal = platform::DescribeCodeInjection(*injection);
        // The log's fields are single words: the variable, or that the process is traced.
        const std::string word = injection->kind == platform::CodeInjection::Kind::kTraced
                                     ? std::string("traced")
                                     : injection->variable;
        environment_.AppendNativeLogLine(kLogArea, "connection_refused", word);
        environment_.WriteNativeLastError("broker.connection=" + word);
      }
    }
    return outcome;
  }

  const broker_pipe::PipeTiming timing{environment_.clock()};
  // Counted from the moment the pipe is open and shared by all three steps: an ordinary call that
  // needs 10 s to write its request has 65 of its 75 s left for the reply and the acknowledgement.
  const uint64_t deadline =
      environment_.clock().NowMs() +
      (kind == CallKind::kSnapshot ? kSnapshotExchangeBudgetMs : kExchangeBudgetMs);
  error = broker_pipe::WriteBrokerFrame(*pipe, shutdown, request, deadline, timing);
  if (error != platform::kErrorSuccess) {
    outcome.stage = BrokerFailureStage::kRequestWrite;
    outcome.error = error;
    environment_.AppendNativeLogLine(kLogArea, "request_write_failed", std::to_string(error));
    return outcome;
  }
  error = broker_pipe::ReadBrokerFrame(*pipe, shutdown, outcome.reply, deadline, timing);
  if (error != platform::kErrorSuccess) {
    outcome.stage = BrokerFailureStage::kResponse;
    outcome.error = error;
    environment_.AppendNativeLogLine(kLogArea, "response_unavailable", std::to_string(error));
    return outcome;
  }
  // The reply is in hand: a lost acknowledgement only costs the broker its wait.
  error = broker_pipe::WriteBrokerAcknowledgement(*pipe, shutdown, deadline, timing);
  // The error is logged but not copied into the outcome, so the call still counts as succeeded.
  if (error != platform::kErrorSuccess) {
    environment_.AppendNativeLogLine(kLogArea, "response_ack_failed", std::to_string(error));
  }
  outcome.succeeded = true;
  return outcome;
}

// Picks the route to a broker. A portable copy uses only a broker this client started; any other
// copy tries the installed service first, unless the target rules it out, then turns to a started
// broker for an unsigned build or to installing the service otherwise.
std::unique_ptr<platform::PipeEnd> BrokerConnection::ConnectBroker(
    BrokerStart start, BrokerTarget target, CallKind kind, WaitHandle shutdown,
    bool& installation_refused, uint32_t& error) {
  if (IsSignaled(shutdown)) {
    error = platform::kErrorCancelled;
    return nullptr;
  }
  const InstallationModeResult mode = environment_.DetectInstallationMode();
  if (mode.mode == InstallationMode::kUnavailable) {
    error = mode.error;
    return nullptr;
  }
  const bool portable = mode.mode == InstallationMode::kPortable;
  const bool try_service = !portable && target == BrokerTarget::kServiceOrStartedBroker;

  // What a failure reports when no pipe was tried.
  uint32_t service_error = platform::kErrorFileNotFound;
  if (try_service) {
    std::unique_ptr<platform::PipeEnd> pipe = OpenServicePipe(service_error);
    // Access denied is final: going on would start or install a broker over one that has just
    // refused, and BrokerTransact would lose the code that makes it look for an injection.
    if (pipe || service_error == platform::kErrorAccessDenied) {
      error = service_error;
      return pipe;
    }
    // A snapshot never waits for, starts or installs anything.
    if (kind == CallKind::kSnapshot) {
      error = service_error;
      return nullptr;
    }
    // A caller that may start nothing still gets up to 2 s when the service runs but its pipe is
    // not ready. A stopped service falls through to the checks below.
    if (start == BrokerStart::kNever && IsRetryablePipeError(service_error)) {
      uint32_t query_error = platform::kErrorSuccess;
      const BrokerServiceState state = environment_.QueryBrokerService(query_error);
      if (!state.known) {
        error = query_error;
        return nullptr;
      }
      if (state.running && state.process_id != 0) {
        error = service_error;
        return RetryRunningService(state.process_id, shutdown, error);
      }
    }
  }

  if (portable || environment_.IsUnsignedBuild()) {
    // Set beforehand because ConnectStartedBroker returns null without touching `error` when there
    // is no broker and none may be started.
    error = service_error;
    return ConnectStartedBroker(portable, start, kind, shutdown, installation_refused, error);
  }
  // For the copies left here the installed service is the only route, so a call aimed at the
  // started broker, or one that may start nothing, ends with the earlier error.
  if (!try_service || start == BrokerStart::kNever) {
    error = service_error;
    return nullptr;
  }
  return ConnectInstalledService(shutdown, installation_refused, error);
}

// Polls the pipe of one particular service process. A changed pid or a service that left the
// running state ends the wait, because the process the caller saw is no longer the one that would
// answer.
std::unique_ptr<platform::PipeEnd> BrokerConnection::RetryRunningService(uint32_t service_pid,
                                                                         WaitHandle shutdown,
                                                                         uint32_t& error) {
  const platform::Clock& clock = environment_.clock();
  const uint64_t until = clock.NowMs() + kServiceRetryMs;
  // `error` keeps the last pipe error, which a pass that runs out of time reports.
  const auto stopped = [&] {
    // Tested before the clock, so a shutdown that coincides with the deadline is reported as
    // cancellation and not as the last pipe error.
    if (IsSignaled(shutdown)) {
      error = platform::kErrorCancelled;
      return true;
    }
    return clock.NowMs() >= until;
  };
  for (;;) {
    if (stopped()) return nullptr;
    uint32_t query_error = platform::kErrorSuccess;
    const BrokerServiceState state = environment_.QueryBrokerService(query_error);
    if (!state.known) {
      error = query_error;
      return nullptr;
    }
    if (state.process_id != service_pid || !state.running) {
      error = platform::kErrorServiceNotActive;
      return nullptr;
    }
    // Tested again because the service query takes time of its own; no pipe attempt begins after
    // the deadline or a shutdown.
    if (stopped()) return nullptr;
    std::unique_ptr<platform::PipeEnd> pipe = OpenServicePipe(error);
    if (pipe || !IsRetryablePipeError(error)) return pipe;
    // The pause is cut to the time left: with 30 ms to go it waits 30 ms, not 75.
    environment_.Pause(shutdown, std::min(kPipePollMs, platform::MsUntil(clock, until)));
  }
}

// Reuses the recorded broker while it runs, otherwise starts and records a new one, then polls for
// its pipe. It must run under the transaction lock, with `error` already holding what to report if
// nothing is started.
std::unique_ptr<platform::PipeEnd> BrokerConnection::ConnectStartedBroker(
    bool portable, BrokerStart start, CallKind kind, WaitHandle shutdown,
    bool& installation_refused, uint32_t& error) {
  std::shared_ptr<BrokerProcess> broker = StartedBroker();
  // Forgetting an ended broker also clears its pid and image, so a replacement can be started
  // below without inheriting them.
  if (broker && broker->HasEnded()) {
    ForgetBroker();
    broker.reset();
  }
  if (!broker) {
    // A snapshot never starts anything, whatever its caller allowed.
    if (start == BrokerStart::kNever || kind == CallKind::kSnapshot) return nullptr;
    // Cleared before the attempt, so a failed start leaves no old path behind. A non-portable
    // start leaves `image` empty, which tells the pipe check to expect the program beside the
    // client.
    broker_image_.clear();
    std::filesystem::path image;
    std::shared_ptr<BrokerProcess> started =
        portable ? environment_.BootstrapPortableRuntime(shutdown, image, error)
                 : environment_.StartPrivilegedBroker(shutdown, installation_refused, error);
    if (!started) return nullptr;
    broker_image_ = std::move(image);
    RecordBroker(started);
    broker = std::move(started);
  }
  // One attempt at a broker that already runs, without the polling loop below.
  if (kind == CallKind::kSnapshot) return OpenStartedBrokerPipe(error);

  const platform::Clock& clock = environment_.clock();
  // The budget follows the caller's permission, not whether a broker was just started: kAllowed
  // polls for up to 30 s even for a reused broker, other values for 2 s.
  const uint64_t until =
      clock.NowMs() + (start == BrokerStart::kAllowed ? kBrokerStartBudgetMs : kServiceRetryMs);
  for (;;) {
    if (IsSignaled(shutdown)) {
      error = platform::kErrorCancelled;
      return nullptr;
    }
    if (clock.NowMs() >= until) return nullptr;
    std::unique_ptr<platform::PipeEnd> pipe = OpenStartedBrokerPipe(error);
    // Unlike in RetryRunningService, other errors keep the loop going, since a new broker may not
    // serve its pipe yet. The process ending is what shows that none will come.
    if (pipe || error == platform::kErrorAccessDenied || broker->HasEnded()) return pipe;
    environment_.Pause(shutdown, kPipePollMs);
  }
}

// Installs the service only when it has no process, then polls for its pipe for up to 30 s. A
// service with a process that is not in the running state is just waited for, without an elevated
// installer.
std::unique_ptr<platform::PipeEnd> BrokerConnection::ConnectInstalledService(
    WaitHandle shutdown, bool& installation_refused, uint32_t& error) {
  uint32_t query_error = platform::kErrorSuccess;
  BrokerServiceState state = environment_.QueryBrokerService(query_error);
  if (!state.known) {
    error = query_error;
    return nullptr;
  }
  std::unique_ptr<BrokerProcess> installer;
  if (state.process_id == 0) {
    installer = environment_.InstallServiceElevated(shutdown, installation_refused, error);
    if (!installer) return nullptr;
  }
  const platform::Clock& clock = environment_.clock();
  const uint64_t until = clock.NowMs() + kBrokerStartBudgetMs;
  std::unique_ptr<platform::PipeEnd> pipe;
  error = platform::kErrorCancelled;  // when the shutdown came before any attempt
  while (!IsSignaled(shutdown) && clock.NowMs() < until) {
    pipe = OpenServicePipe(error);
    if (pipe || error == platform::kErrorAccessDenied) break;
    // While the installer runs, a missing service process is expected. Once it has ended, a
    // service still without a process will not appear, so the rest of the 30 s is not waited out.
    if (installer && installer->HasEnded()) {
      state = environment_.QueryBrokerService(query_error);
      if (!state.known || state.process_id == 0) break;
    }
    environment_.Pause(shutdown, kPipePollMs);
  }
  // An installer still running is left to finish on its own.
  if (installer) CheckServiceInstallResult(*installer);
  return pipe;
}

// Queries the service anew on each call, so the pid the pipe's server is checked against belongs
// to the current process and not to one seen in an earlier pass.
std::unique_ptr<platform::PipeEnd> BrokerConnection::OpenServicePipe(uint32_t& error) {
  uint32_t query_error = platform::kErrorSuccess;
  const BrokerServiceState state = environment_.QueryBrokerService(query_error);
  if (!state.known) {
    error = query_error;
    return nullptr;
  }
  if (state.process_id != 0 && state.running) {
    return environment_.OpenServicePipe(state.process_id, error);
  }
  // Both codes are retryable, so a service between states and one without a process each let
  // ConnectBroker go on instead of ending the search.
  error = state.process_id != 0 ? platform::kErrorPipeNotConnected : platform::kErrorFileNotFound;
  return nullptr;
}

std::unique_ptr<platform::PipeEnd> BrokerConnection::OpenStartedBrokerPipe(uint32_t& error) {
  const std::shared_ptr<BrokerProcess> broker = StartedBroker();
  // Without a live process and its pid there is nothing to check the pipe's server against, so
  // this reports the same error as a missing pipe.
  if (!broker || broker->HasEnded() || broker->Pid() == 0) {
    error = platform::kErrorFileNotFound;
    return nullptr;
  }
  return environment_.OpenStartedBrokerPipe(*broker, broker_image_, error);
}

// Records why an installation failed without changing the call's own error. A code that is absent,
// 0 or 259 records nothing; an exit code of 1, for example, is written as service_install_failed.
void BrokerConnection::CheckServiceInstallResult(const BrokerProcess& installer) {
  const std::optional<uint32_t> code = installer.ExitCode();
  if (!code || *code == platform::kErrorSuccess || *code == kStillActive) return;
  const std::string_view reason = *code == platform::kErrorBadConfiguration
                                      ? "service_configuration_mismatch"
                                      : "service_install_failed";
  environment_.WriteNativeLastError("broker.installService=" + std::string(reason));
  environment_.AppendNativeLogLine(kLogArea, "service_install_failed", reason);
}

// Separates unknown from absent: {false, false} means the mode or the service could not be read,
// with the reason left as the last error, while {true, false} means that no broker was found. It
// does not take the transaction lock.
BrokerStatus BrokerConnection::QuickBrokerStatus(bool& installation_unavailable) {
  installation_unavailable = false;
  const InstallationModeResult mode = environment_.DetectInstallationMode();
  if (mode.mode == InstallationMode::kUnavailable) {
    installation_unavailable = true;
    platform::SetLastError(mode.error);
    return {};
  }
  if (mode.mode == InstallationMode::kInstalled) {
    uint32_t error = platform::kErrorSuccess;
    const BrokerServiceState state = environment_.QueryBrokerService(error);
    if (!state.known) {
      platform::SetLastError(error);
      return {};
    }
    // A process counts as present even when the service is not in the running state. Without one,
    // a broker this client started may still be there.
    if (state.process_id != 0) return {true, true};
  }
  const std::shared_ptr<BrokerProcess> broker = StartedBroker();
  return {true, broker && !broker->HasEnded()};
}

// Searches as QuickBrokerStatus does but turns each doubt into yes: an unreadable mode or service
// state returns true.
bool BrokerConnection::BrokerMayBeRunning() {
  const InstallationModeResult mode = environment_.DetectInstallationMode();
  if (mode.mode == InstallationMode::kUnavailable) return true;
  if (mode.mode == InstallationMode::kInstalled) {
    uint32_t error = platform::kErrorSuccess;
    const BrokerServiceState state = environment_.QueryBrokerService(error);
    if (!state.known || state.process_id != 0) return true;
  }
  const std::shared_ptr<BrokerProcess> broker = StartedBroker();
  return broker && !broker->HasEnded();
}

// Only a mode known to be portable rules the service out; an unavailable mode still leads to the
// query.
bool BrokerConnection::UsesInstalledService() {
  if (environment_.DetectInstallationMode().mode == InstallationMode::kPortable) return false;
  uint32_t error = platform::kErrorSuccess;
  const BrokerServiceState state = environment_.QueryBrokerService(error);
  return !state.known || state.process_id != 0;
}

void BrokerConnection::BrokerShutdownAtExit() {
  if (broker_pid_.load() == 0) return;
  const codec::MethodCall call{std::string(kShutdownMethod), codec::TypedValue()};
  // Only the started broker is asked; whatever it answers, it is forgotten.
  BrokerTransact(call, BrokerStart::kNever, BrokerTarget::kStartedBrokerOnly, WaitHandle{});
  // Must come after BrokerTransact has returned, because that call takes the same non-recursive
  // mutex; locking earlier would deadlock.
  std::lock_guard<std::mutex> lock(transaction_);
  ForgetBroker();
}

void BrokerConnection::RecordBroker(std::shared_ptr<BrokerProcess> broker) {
  std::lock_guard<std::mutex> lock(broker_mutex_);
  // The pid is read before the pointer is moved away; in the other order this would dereference
  // null.
  broker_pid_.store(broker->Pid());
  broker_ = std::move(broker);
}

void BrokerConnection::ForgetBroker() {
  // Outside the broker lock because only code under the transaction lock uses the image; the
  // status calls never read it.
  broker_image_.clear();
  std::lock_guard<std::mutex> lock(broker_mutex_);
  broker_.reset();
  broker_pid_.store(0);
}

// Returns a shared reference, so a status call can go on asking HasEnded after another thread has
// forgotten the broker.
std::shared_ptr<BrokerProcess> BrokerConnection::StartedBroker() {
  std::lock_guard<std::mutex> lock(broker_mutex_);
  return broker_;
}

}  // namespace kivovpn::client::broker
