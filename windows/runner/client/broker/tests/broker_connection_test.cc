// Finding and starting the broker on a scripted machine with the injected clock: the decision
// table, the 75 ms polls within the 2 s and 30 s budgets, the installation through the elevated
// start, the refusals that are never retried, the portable broker's life, and the status
// questions that never start anything.
#include "windows/runner/client/broker/broker_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "windows/runner/client/broker/tests/fake_broker_environment.h"
#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::client::broker {
namespace {

using platform::kErrorAccessDenied;
using platform::kErrorBadConfiguration;
using platform::kErrorCancelled;
using platform::kErrorFileNotFound;
using platform::kErrorPipeNotConnected;
using platform::kErrorSuccess;

// A known state with no process behind it. Under kAllowed this is the state that leads to the
// elevated installer, or to a privileged broker on an unsigned build, while a kNever call ends at
// once with kErrorFileNotFound.
constexpr BrokerServiceState kStopped{.known = true};
// A process exists but does not serve yet, so a call ends with error 233 instead of an
// installation. The status questions still count this service as present.
constexpr BrokerServiceState kStarting{.known = true, .process_id = 4100, .running = false};
// Nothing could be learned about the service. A call fails without installing anything, and the
// status questions lean to the cautious side: the broker may be running.
constexpr BrokerServiceState kUnknown{};

// Scripts a start that works and whose process later ends with this code. FailsWith covers the
// other case, where the start itself fails and there is no process to wait for.
ScriptedStart ExitsWith(uint32_t code) {
  ScriptedStart start;
  start.exit_code = code;
  return start;
}
ScriptedStart FailsWith(uint32_t error) {
  ScriptedStart start;
  start.error = error;
  return start;
}
// Scripts a start refused because of the folder the program lies in. This is the one refusal here
// that is reported as kInstallation instead of kConnection.
ScriptedStart FolderRefused() {
  ScriptedStart start;
  start.folder_refused = true;
  return start;
}

codec::MethodCall Call(std::string method) {
  return codec::MethodCall{std::move(method), codec::TypedValue()};
}

// Fixes the target to the service or an already started broker, which leaves the start permission
// and the shutdown event as the only choices of a test. The default handle is empty, so such a
// call has no event that could cancel it.
BrokerOutcome Transact(BrokerConnection& connection, std::string method, BrokerStart start,
                       platform::WaitHandle shutdown = {}) {
  return connection.BrokerTransact(Call(std::move(method)), start,
                                   BrokerTarget::kServiceOrStartedBroker, shutdown);
}

// Runs one method of each budget through a whole exchange. Each pass has its own machine and
// connection, so the recorded traffic and opens belong to a single call.
TEST(BrokerConnection, ACallIsFramedAnsweredAndAcknowledgedWithinItsExchangeBudget) {
  for (const std::string method : {"wireguard.isConnected", "diagnostics.collectSnapshot"}) {
    FakeBrokerEnvironment machine;
    BrokerConnection connection(machine);
    const uint64_t start = machine.clock_.NowMs();
    const BrokerOutcome outcome = Transact(connection, method, BrokerStart::kNever);
    ASSERT_TRUE(outcome.succeeded) << method;
    EXPECT_EQ(outcome.stage, BrokerFailureStage::kNone);
    // The reply comes back still encoded, envelope byte included. Checking and decoding it is left
    // to DeliverBrokerResult.
    EXPECT_EQ(outcome.reply, platform::SecretBytes({0, 1}));
    // Comparing the whole vector shows two things: the pipe was opened exactly once, and it was
    // opened for the process that the service state named.
    EXPECT_EQ(machine.opened_for, std::vector<uint32_t>{FakeBrokerEnvironment::kServicePid});

    // Everything written must be the framed request followed by the four acknowledgement bytes.
    // Because the complete buffers are compared, a missing acknowledgement, a second frame or a
    // stray byte fails the test.
    platform::SecretBytes expected =
        Frame(codec::MethodCallCodec().EncodeMethodCall(method, codec::TypedValue()));
    expected.append(std::vector<uint8_t>{'A', 'C', 'K', '1'});
    EXPECT_EQ(machine.traffic.written, expected) << method;
    // Deadlines are absolute times on the injected clock, counted from before the call. With a
    // start at 5'000 the snapshot's reads and writes must all carry 6'000, and the other method's
    // 80'000. A deadline renewed for each step would let a slow broker stretch the exchange beyond
    // its budget.
    const uint64_t budget = method == "diagnostics.collectSnapshot" ? 1'000 : 75'000;
    for (const uint64_t deadline : machine.traffic.deadlines) EXPECT_EQ(deadline, start + budget);
  }
}

// One row: the machine as scripted, the call, and how it must end.
struct Decision {
  const char* name;
  InstallationModeResult mode;
  BrokerServiceState service;
  // What opening the service pipe yields: kErrorSuccess lets it open, and another value is
  // returned by the attempts to open it.
  uint32_t service_pipe;
  const char* method;
  BrokerStart start;
  // expected
  BrokerFailureStage stage;
  // Also the number that must end the last log line when the call fails.
  uint32_t error;
  int installs;
  // Time passed on the injected clock, so the 30 s row does not hold up the test run.
  uint64_t elapsed_ms;
};

// Each row gets a fresh machine and one call. Besides the outcome, the test checks the side
// effects: what was started, how often the pipe was opened and how long the call waited.
TEST(BrokerConnection, DecidesWhereToWaitWhatToStartAndWhenToGiveUp) {
  constexpr InstallationModeResult kInstalled{InstallationMode::kInstalled, 0};
  constexpr InstallationModeResult kPortable{InstallationMode::kPortable, 0};
  constexpr BrokerServiceState kRunning{.known = true, .process_id = 4100, .running = true};
  constexpr auto kNone = BrokerFailureStage::kNone;
  constexpr auto kConnection = BrokerFailureStage::kConnection;
  // Rows that expect a failure although the pipe would open, such as the starting or stopped
  // service, show that mode and service state are decided before the pipe is tried. The pairs that
  // differ only in method or start permission show that a snapshot neither waits nor starts
  // anything, even under kAllowed.
  const Decision rows[] = {
      {"service pipe opens", kInstalled, kRunning, kErrorSuccess, "wireguard.connect",
       BrokerStart::kAllowed, kNone, kErrorSuccess, 0, 0},
      {"foreign server: refused at once, never retried", kInstalled, kRunning, kErrorAccessDenied,
       "wireguard.connect", BrokerStart::kAllowed, kConnection, kErrorAccessDenied, 0, 0},
      {"foreign server, status call", kInstalled, kRunning, kErrorAccessDenied,
       "wireguard.isConnected", BrokerStart::kNever, kConnection, kErrorAccessDenied, 0, 0},
      {"service starting: 233 at once", kInstalled, kStarting, kErrorSuccess,
       "wireguard.isConnected", BrokerStart::kNever, kConnection, kErrorPipeNotConnected, 0, 0},
      {"pipe not up: retried for 2 s", kInstalled, kRunning, kErrorFileNotFound,
       "wireguard.isConnected", BrokerStart::kNever, kConnection, kErrorFileNotFound, 0, 2'000},
      {"pipe not up, may start: polled for 30 s", kInstalled, kRunning, kErrorFileNotFound,
       "wireguard.connect", BrokerStart::kAllowed, kConnection, kErrorFileNotFound, 0, 30'000},
      {"snapshot never waits", kInstalled, kRunning, kErrorFileNotFound,
       "diagnostics.collectSnapshot", BrokerStart::kAllowed, kConnection, kErrorFileNotFound, 0, 0},
      {"snapshot never installs", kInstalled, kStopped, kErrorSuccess,
       "diagnostics.collectSnapshot", BrokerStart::kAllowed, kConnection, kErrorFileNotFound, 0, 0},
      {"service stopped, status call starts nothing", kInstalled, kStopped, kErrorSuccess,
       "wireguard.isConnected", BrokerStart::kNever, kConnection, kErrorFileNotFound, 0, 0},
      {"service manager unreachable", kInstalled, kUnknown, kErrorSuccess, "wireguard.connect",
       BrokerStart::kAllowed, kConnection, platform::kErrorFailedServiceControllerConnect, 0, 0},
      {"mode unavailable",
       {InstallationMode::kUnavailable, kErrorBadConfiguration},
       kRunning,
       kErrorSuccess,
       "wireguard.connect",
       BrokerStart::kAllowed,
       kConnection,
       kErrorBadConfiguration,
       0,
       0},
      {"portable without a broker, status call", kPortable, kRunning, kErrorSuccess,
       "wireguard.isConnected", BrokerStart::kNever, kConnection, kErrorFileNotFound, 0, 0},
      {"portable snapshot starts no broker", kPortable, kRunning, kErrorSuccess,
       "diagnostics.collectSnapshot", BrokerStart::kAllowed, kConnection, kErrorFileNotFound, 0,
       0},
  };
  for (const Decision& row : rows) {
    FakeBrokerEnvironment machine;
    machine.mode = row.mode;
    machine.service = row.service;
    machine.service_pipe_error = row.service_pipe;
    BrokerConnection connection(machine);
    const uint64_t start = machine.clock_.NowMs();
    const BrokerOutcome outcome = Transact(connection, row.method, row.start);
    // kNone stands for success in the table, so a row needs no separate field for it.
    EXPECT_EQ(outcome.succeeded, row.stage == kNone) << row.name;
    EXPECT_EQ(outcome.stage, row.stage) << row.name;
    EXPECT_EQ(outcome.error, row.error) << row.name;
    EXPECT_EQ(machine.installer.count, row.installs) << row.name;
    // The sum is zero only if both counts are, so no row may start a broker of its own, whatever
    // its mode.
    EXPECT_EQ(machine.portable.count + machine.privileged.count, 0) << row.name;
    // For the 2 s budget this means 26 full polls, 1'950 ms, and a last one of 50 ms. The 30 s
    // budget divides evenly into 400 polls. A last poll of full length would end the first case at
    // 2'025 ms.
    EXPECT_EQ(machine.clock_.NowMs() - start, row.elapsed_ms) << row.name;
    // Polls of 75 ms; the last one only takes what is left of the budget.
    for (size_t i = 0; i + 1 < machine.pauses.size(); ++i) {
      EXPECT_EQ(machine.pauses[i], kPipePollMs) << row.name;
    }
    // A refused server must not be tried again. The elapsed time alone would not reveal a second
    // attempt made without a pause, so the opens are counted too.
    if (row.error == kErrorAccessDenied) {
      EXPECT_EQ(machine.service_opens, 1) << row.name;
    }
    if (!outcome.succeeded) {
      // The log carries the decimal error code: for the starting service the last line is "broker
      // connection_failed 233".
      EXPECT_EQ(machine.log.back(), "broker connection_failed " + std::to_string(row.error))
          << row.name;
    }
  }
}

TEST(BrokerConnection, AStoppedServiceIsInstalledOnceAndItsPipePolledUntilItServes) {
  FakeBrokerEnvironment machine;
  machine.service = kStopped;
  // The hook runs inside the connection's own pause and is how the machine changes during a call
  // without a second thread. The pause is already recorded when it runs, so a size of 4 means the
  // fourth poll.
  machine.on_pause = [](FakeBrokerEnvironment& m) {
    if (m.pauses.size() == 4) {
      *m.installer.ended = true;
      // The installed service gets a process id of its own, 4101, so that an id remembered from
      // before the installation would show up in opened_for.
      m.service = {.known = true, .process_id = 4101, .running = true};
    }
  };
  machine.installer.exit_code = kErrorSuccess;
  BrokerConnection connection(machine);
  const BrokerOutcome outcome = Transact(connection, "wireguard.connect", BrokerStart::kAllowed);
  EXPECT_TRUE(outcome.succeeded);
  EXPECT_EQ(machine.installer.count, 1);
  // Exactly four pauses: the pass after the fourth one finds the service running and connects,
  // with no further wait.
  EXPECT_EQ(machine.pauses, std::vector<uint64_t>(4, kPipePollMs));
  EXPECT_EQ(machine.opened_for.back(), 4101u);
  EXPECT_EQ(machine.last_error, "");
}

// Separates an installer that ran and failed from one that never ran. The first answers the call
// with kErrorFileNotFound and leaves its reason in the native last error. The second answers with
// the error of the start itself, or with kInstallation when the folder was refused.
TEST(BrokerConnection, AFailedInstallationIsAnsweredAndItsReasonLeftInTheNativeLastError) {
  struct Case {
    const char* name;
    ScriptedStart installer;
    BrokerFailureStage stage;
    uint32_t error;
    const char* last_error;
  };
  const Case cases[] = {
      {"configuration mismatch", ExitsWith(kErrorBadConfiguration), BrokerFailureStage::kConnection,
       kErrorFileNotFound, "broker.installService=service_configuration_mismatch"},
      {"other failure", ExitsWith(1), BrokerFailureStage::kConnection, kErrorFileNotFound,
       "broker.installService=service_install_failed"},
      {"prompt declined", FailsWith(kErrorCancelled), BrokerFailureStage::kConnection,
       kErrorCancelled, ""},
      {"untrusted install folder", FolderRefused(), BrokerFailureStage::kInstallation,
       kErrorBadConfiguration, ""},
  };
  for (const Case& c : cases) {
    FakeBrokerEnvironment machine;
    machine.service = kStopped;
    machine.installer = c.installer;
    // Ends the installer during the first pause while the service stays stopped. For starts that
    // fail outright there may be no pause at all, hence the upper bound below instead of an exact
    // count.
    machine.on_pause = [](FakeBrokerEnvironment& m) { *m.installer.ended = true; };
    BrokerConnection connection(machine);
    const BrokerOutcome outcome = Transact(connection, "openvpn.connect", BrokerStart::kAllowed);
    EXPECT_FALSE(outcome.succeeded) << c.name;
    EXPECT_EQ(outcome.stage, c.stage) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_EQ(machine.installer.count, 1) << c.name;
    EXPECT_EQ(machine.last_error, c.last_error) << c.name;
    // An installer that ended with the service still stopped ends the poll at once.
    EXPECT_LE(machine.pauses.size(), 1u) << c.name;
  }
}

TEST(BrokerConnection, AServiceThatChangesProcessDuringTheRetryIsNotActive) {
  FakeBrokerEnvironment machine;
  machine.service_pipe_error = kErrorFileNotFound;
  // The pipe stays unavailable and only the process id changes, so the new id alone must end the
  // retry. Without that check the call would go on for the full 2 s and report kErrorFileNotFound.
  machine.on_pause = [](FakeBrokerEnvironment& m) { m.service.process_id = 4999; };
  BrokerConnection connection(machine);
  const BrokerOutcome outcome = Transact(connection, "wireguard.isConnected", BrokerStart::kNever);
  EXPECT_EQ(outcome.error, platform::kErrorServiceNotActive);
  EXPECT_EQ(machine.pauses.size(), 1u);
}

TEST(BrokerConnection, TheShutdownEventEndsEveryWait) {
  const auto shutdown = platform::ManualResetEvent::Create();
  FakeBrokerEnvironment machine;
  BrokerConnection connection(machine);
  // The event is set before the call, and the service pipe must not be opened even once. A
  // manual-reset event stays set until Reset, so one signal can end several waits.
  shutdown->Set();
  EXPECT_EQ(
      Transact(connection, "wireguard.connect", BrokerStart::kAllowed, shutdown->Handle()).error,
      kErrorCancelled);
  EXPECT_EQ(machine.service_opens, 0);

  // Set during the 30 s poll for a stopped service's installation: the next pass stops.
  shutdown->Reset();
  machine.service = kStopped;
  machine.on_pause = [&](FakeBrokerEnvironment& m) {
    // The third pause still runs to its end. The event is seen before a fourth one starts, which
    // is why exactly three are recorded.
    if (m.pauses.size() == 3) shutdown->Set();
  };
  const BrokerOutcome cancelled =
      Transact(connection, "wireguard.connect", BrokerStart::kAllowed, shutdown->Handle());
  EXPECT_FALSE(cancelled.succeeded);
  EXPECT_EQ(machine.pauses.size(), 3u);
}

TEST(BrokerConnection, AFailedExchangeReportsItsStage) {
  FakeBrokerEnvironment machine;
  machine.reply_body.clear();  // the broker closes before any reply byte
  BrokerConnection connection(machine);
  const BrokerOutcome outcome = Transact(connection, "wireguard.isConnected", BrokerStart::kNever);
  EXPECT_EQ(outcome.stage, BrokerFailureStage::kResponse);
  EXPECT_EQ(outcome.error, platform::kErrorBrokenPipe);
  EXPECT_EQ(machine.log.back(), "broker response_unavailable 109");

  // The argument alone fills the largest allowed body. Its tag and size and the method name come
  // on top, so the encoded call is certain to exceed the limit.
  const std::string huge(broker_pipe::BrokerFrameHeader::kMaxBodyLength, 'x');
  const BrokerOutcome too_long =
      connection.BrokerTransact(codec::MethodCall{"wireguard.connect", codec::TypedValue(huge)},
                                BrokerStart::kNever, BrokerTarget::kServiceOrStartedBroker, {});
  EXPECT_EQ(too_long.stage, BrokerFailureStage::kRequestWrite);
  // The one open belongs to the first call. The oversized request is refused before a pipe is
  // opened, yet it is reported as a failed write.
  EXPECT_EQ(machine.service_opens, 1);  // nothing was sent
}

TEST(BrokerConnection, APortableCopyStartsItsBrokerOnceAndAgainOnlyAfterItEnded) {
  FakeBrokerEnvironment machine;
  machine.mode = {InstallationMode::kPortable, 0};
  BrokerConnection connection(machine);

  // The first call may start a broker and does. The second may not, and succeeds only because the
  // connection remembers the broker that still runs.
  EXPECT_TRUE(Transact(connection, "wireguard.connect", BrokerStart::kAllowed).succeeded);
  EXPECT_TRUE(Transact(connection, "wireguard.isConnected", BrokerStart::kNever).succeeded);
  EXPECT_EQ(machine.portable.count, 1);
  EXPECT_EQ(machine.service_opens, 0);  // the installed service is never asked
  EXPECT_EQ(connection.started_broker_pid(), FakeBrokerEnvironment::kPortablePid);
  EXPECT_EQ(machine.broker_images.back(), FakeBrokerEnvironment::kPortableImage);

  *machine.portable.ended = true;
  // Once the process has ended, a call that may not start anything finds no broker. The remembered
  // id is dropped as well, so a later call cannot take a reused process id for the broker.
  EXPECT_EQ(Transact(connection, "wireguard.isConnected", BrokerStart::kNever).error,
            kErrorFileNotFound);
  EXPECT_EQ(connection.started_broker_pid(), 0u);
  EXPECT_TRUE(Transact(connection, "wireguard.connect", BrokerStart::kAllowed).succeeded);
  EXPECT_EQ(machine.portable.count, 2);

  // At exit: broker.shutdown to that broker, then it is forgotten; a second exit sends nothing.
  machine.traffic = {};
  connection.BrokerShutdownAtExit();
  const std::vector<uint8_t> shutdown =
      codec::MethodCallCodec().EncodeMethodCall("broker.shutdown", codec::TypedValue());
  // The encoded call begins 12 bytes into the frame. The size is asserted first because std::equal
  // would otherwise read past the end of a short buffer. More bytes may follow, such as the
  // acknowledgement.
  ASSERT_GE(machine.traffic.written.size(), shutdown.size() + 12);
  EXPECT_TRUE(std::equal(shutdown.begin(), shutdown.end(), machine.traffic.written.begin() + 12));
  EXPECT_EQ(connection.started_broker_pid(), 0u);
  const int opens = machine.broker_opens;
  connection.BrokerShutdownAtExit();
  EXPECT_EQ(machine.broker_opens, opens);
}

TEST(BrokerConnection, AnUnsignedBuildStartsAPrivilegedBrokerAndTheServiceIsNeverAskedAtExit) {
  FakeBrokerEnvironment machine;
  machine.service = kStopped;
  machine.unsigned_build = true;
  BrokerConnection connection(machine);
  EXPECT_TRUE(Transact(connection, "openvpn.connect", BrokerStart::kAllowed).succeeded);
  // On an unsigned build a stopped service leads to a privileged broker, and the installer is left
  // alone.
  EXPECT_EQ(machine.privileged.count, 1);
  EXPECT_EQ(machine.installer.count, 0);
  EXPECT_EQ(machine.broker_images.back(), "");  // its image is checked against the client's folder

  // The service comes up only now, after the privileged broker was started. This puts a usable
  // service in reach at exit, and the unchanged open count shows that broker.shutdown did not go
  // there.
  machine.service = {.known = true, .process_id = 4100, .running = true};
  const int service_opens = machine.service_opens;
  connection.BrokerShutdownAtExit();
  EXPECT_EQ(machine.service_opens, service_opens);
  EXPECT_EQ(machine.opened_for.back(), FakeBrokerEnvironment::kPrivilegedPid);

  // The same start, refused because of its folder. It must end in the same stage as a refused
  // installer, so that the user is told to install the program.
  FakeBrokerEnvironment refused;
  refused.service = kStopped;
  refused.unsigned_build = true;
  refused.privileged.folder_refused = true;
  BrokerConnection refusing(refused);
  const BrokerOutcome outcome = Transact(refusing, "openvpn.connect", BrokerStart::kAllowed);
  EXPECT_EQ(outcome.stage, BrokerFailureStage::kInstallation);
  EXPECT_EQ(DescribeBrokerFailure(outcome.stage, outcome.error).code, "installation_required");
}

TEST(BrokerConnection, StatusQuestionsAnswerWithoutStartingAnything) {
  struct Case {
    const char* name;
    InstallationMode mode;
    BrokerServiceState service;
    // True makes the loop start a portable broker first, before the row's own mode and service are
    // put in place.
    bool broker_running;  // a portable broker was started and still runs
    BrokerStatus status;
    bool unavailable;
    // False only where a broker can be ruled out: a stopped service, or a portable copy that
    // started none. An unknown service and an unavailable mode both answer true.
    bool may_be_running;
    // False for a portable copy even while the machine has a running service, because such a copy
    // talks only to the broker it started.
    bool uses_service;
  };
  constexpr BrokerServiceState kRunning{.known = true, .process_id = 4100, .running = true};
  const Case cases[] = {
      {"installed, running",
       InstallationMode::kInstalled,
       kRunning,
       false,
       {true, true},
       false,
       true,
       true},
      {"installed, starting",
       InstallationMode::kInstalled,
       kStarting,
       false,
       {true, true},
       false,
       true,
       true},
      {"installed, stopped",
       InstallationMode::kInstalled,
       kStopped,
       false,
       {true, false},
       false,
       false,
       false},
      {"installed, unknown",
       InstallationMode::kInstalled,
       kUnknown,
       false,
       {false, false},
       false,
       true,
       true},
      {"unavailable",
       InstallationMode::kUnavailable,
       kRunning,
       false,
       {false, false},
       true,
       true,
       true},
      {"portable, none started",
       InstallationMode::kPortable,
       kRunning,
       false,
       {true, false},
       false,
       false,
       false},
      {"portable, broker runs",
       InstallationMode::kPortable,
       kRunning,
       true,
       {true, true},
       false,
       true,
       false},
  };
  for (const Case& c : cases) {
    FakeBrokerEnvironment machine;
    BrokerConnection connection(machine);
    if (c.broker_running) {
      machine.mode = {InstallationMode::kPortable, 0};
      ASSERT_TRUE(Transact(connection, "wireguard.connect", BrokerStart::kAllowed).succeeded);
    }
    // Set after the optional start, which needs the portable mode to work. The error is present in
    // every row, yet only kUnavailable may report unavailable, so the mode decides and not the
    // error.
    machine.mode = {c.mode, kErrorBadConfiguration};
    machine.service = c.service;
    // One start from the setup or none. Comparing with this baseline counts only what the
    // questions themselves cause.
    const int starts = machine.portable.count;
    bool unavailable = false;
    const BrokerStatus status = connection.QuickBrokerStatus(unavailable);
    EXPECT_EQ(status.known, c.status.known) << c.name;
    EXPECT_EQ(status.present, c.status.present) << c.name;
    EXPECT_EQ(unavailable, c.unavailable) << c.name;
    EXPECT_EQ(connection.BrokerMayBeRunning(), c.may_be_running) << c.name;
    EXPECT_EQ(connection.UsesInstalledService(), c.uses_service) << c.name;
    EXPECT_EQ(machine.portable.count + machine.installer.count + machine.privileged.count, starts)
        << c.name;
    // The single open belongs to the setup call. The questions are answered from the mode, the
    // service state and the remembered broker, without touching a pipe.
    EXPECT_EQ(machine.service_opens + machine.broker_opens, c.broker_running ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace kivovpn::client::broker
