// The broker modes of the real kivovpn-service, installed with a stand-in desktop client in a
// root-owned folder of a private machine root, met by that client over the real pipe.
#include "windows/runner/service/host/run_broker.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/common/broker_pipe/broker_endpoint_registry.h"
#include "windows/runner/common/registry_paths.h"
#include "windows/runner/platform/core/exit_codes.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/program_group.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/service/host/tests/client_group_check.h"
#include "windows/runner/service/host/tests/install_folder.h"
#include "windows/runner/service/host/tests/running_program.h"

namespace kivovpn::host {
namespace {

namespace fs = std::filesystem;

// StageInstallFolder makes a home for this uid, and NativeFile looks there for what the broker
// wrote.
constexpr uint32_t kRootUid = 0;

using testing::RunningProgram;

// kivovpn-service and the stand-in client as kivovpn_windows, in <root>/opt/KivoVPN, owned by
// root and writable by root only.
class BrokerTest : public ::testing::Test {
 protected:
  // Staging anew for each test lets one test change the folder's mode or create registry keys
  // without touching the next. A failed assertion here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(testing::StageInstallFolder(root_, folder_, service_, client_));
  }

  // The assignment before exec puts KIVOVPN_ROOT into the program's environment, and exec lets the
  // program keep the pid popen waits for. Paths stand in single quotes, so they must not contain
  // one; the arguments are left to the shell to split.
  std::string Command(const fs::path& program, const std::string& arguments) const {
    return "KIVOVPN_ROOT='" + root_.path().string() + "' exec '" + program.string() + "' " +
           arguments;
  }
  // For pid 4242 and the default mode the arguments become "--kivovpn-privileged-broker 4242".
  std::string BrokerCommand(uint32_t client_pid, bool portable = false) const {
    return Command(service_, std::string(portable ? "--kivovpn-portable-broker "
                                                  : "--kivovpn-privileged-broker ") +
                                 std::to_string(client_pid));
  }

  // Starts the client in its part and reads the pid it announces.
  std::optional<uint32_t> StartClient(RunningProgram& client) {
    // Blocks until the client has printed its first line, so a broker started afterwards is given
    // the pid of a process that already runs. Empty only when the output ended before that line.
    const std::optional<std::string> pid = client.ReadLine();
    if (!pid) return std::nullopt;
    return static_cast<uint32_t>(std::stoul(*pid));
  }

  // The error is dropped: a record that cannot be read counts as unpublished, just like a missing
  // one.
  bool EndpointPublished() const {
    uint32_t error = platform::kErrorSuccess;
    return broker_pipe::ReadBrokerEndpoint(root_.paths(), error).has_value();
  }

  // A file that is missing gives an empty string, so the caller's comparison fails with a readable
  // message.
  std::string NativeFile(std::string_view name) const {
    std::ifstream file(root_.paths().LocalAppData(kRootUid) / "KivoVPN" / name);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  // Must stay the first member: folder_ is built from it, and service_ and client_ from folder_,
  // in the order of declaration.
  platform::TempRoot root_;
  fs::path folder_ = root_.paths().ProgramFiles() / "KivoVPN";
  fs::path service_ = folder_ / "kivovpn-service";
  fs::path client_ = folder_ / "kivovpn_windows";
};

TEST_F(BrokerTest, ServesOnlyItsClientAndEndsAfterAnAcknowledgedShutdown) {
  RunningProgram client(Command(client_, "serve"));
  const std::optional<uint32_t> pid = StartClient(client);
  ASSERT_TRUE(pid);
  RunningProgram broker(BrokerCommand(*pid));

  // StartClient has already taken the pid line, so only the answers remain. ReadAll returns once
  // the client's output has ended.
  EXPECT_EQ(client.ReadAll(),
            (std::vector<std::string>{"intruder dropped", "wireguard.isConnected false",
                                      "broker.shutdown success"}));
  EXPECT_EQ(client.Finish(), platform::kErrorSuccess);
  // Waiting for the broker's exit first makes the record and the files below final when they are
  // checked.
  EXPECT_EQ(broker.Finish(), kBrokerExitServed);
  EXPECT_FALSE(EndpointPublished());
  EXPECT_EQ(NativeFile("native_stage.txt"), "shutdown_complete");
  const std::string log = NativeFile("native_diagnostic.log");
  for (const char* stage : {"broker_ready", "client_connected", "client_authenticated",
                            "response_acknowledged", "shutdown_pending"}) {
    EXPECT_NE(log.find(stage), std::string::npos) << stage;
  }
}

TEST_F(BrokerTest, MovesItsClientAloneIntoTheClientGroupAndRemovesItAtTheEnd) {
  RunningProgram client(Command(client_, "launch"));
  const std::optional<uint32_t> pid = StartClient(client);
  ASSERT_TRUE(pid);
  RunningProgram broker(BrokerCommand(*pid));
  // Declared after both programs, so it is destroyed before them: when an assertion returns early,
  // the gate opens first and the waiting client can go on. Otherwise the destructors would wait in
  // pclose for a client that still waits for the gate.
  const testing::LaunchGate gate(root_.paths());
  EXPECT_EQ(client.ReadLine(), "wireguard.isConnected false");
  const std::optional<std::string> launched = client.ReadLine();
  ASSERT_TRUE(launched);
  const fs::path group = testing::ExpectClientAloneInGroup(root_.paths(), *pid, *launched);
  gate.Open();
  EXPECT_EQ(client.ReadLine(), "broker.shutdown success");
  EXPECT_EQ(broker.Finish(), kBrokerExitServed);
  // An empty path means the group check failed. It has to be tested by itself, because a path that
  // is empty does not exist either and would pass for a removed group.
  EXPECT_FALSE(group.empty() || fs::exists(group));
  EXPECT_EQ(client.Finish(), platform::kErrorSuccess);
}

TEST_F(BrokerTest, EndsWhenItsClientEnds) {
  RunningProgram client(Command(client_, "leave"));
  const std::optional<uint32_t> pid = StartClient(client);
  ASSERT_TRUE(pid);
  RunningProgram broker(BrokerCommand(*pid));
  EXPECT_EQ(client.Finish(), platform::kErrorSuccess);
  // A client's end without further ado counts as served, with the same exit code as an
  // acknowledged shutdown.
  EXPECT_EQ(broker.Finish(), kBrokerExitServed);
  EXPECT_FALSE(EndpointPublished());
}

TEST_F(BrokerTest, RefusesToStartDuringMaintenance) {
  platform::RegistryKey key;
  ASSERT_EQ(
      platform::RegistryHive::LocalMachine(root_.paths())
          .CreateKey(common::kMaintenanceKeyPath, platform::RegistryKeyOption::kNonVolatile, key),
      platform::kErrorSuccess);
  for (const bool portable : {false, true}) {
    // The test program's own pid would be refused by the privileged broker, as the next test
    // shows. Getting the maintenance code instead shows that maintenance is decided before the
    // client is checked.
    RunningProgram broker(BrokerCommand(platform::CurrentProcessId(), portable));
    EXPECT_EQ(broker.Finish(), kBrokerExitMaintenance) << portable;
    EXPECT_FALSE(EndpointPublished());
  }
}

TEST_F(BrokerTest, RefusesAClientThatIsNotTheDesktopClientBesideIt) {
  // The test program is a process of the same user, but not kivovpn_windows of this folder.
  RunningProgram broker(BrokerCommand(platform::CurrentProcessId()));
  EXPECT_EQ(broker.Finish(), kBrokerExitRefused);
  EXPECT_FALSE(EndpointPublished());
}

TEST_F(BrokerTest, RefusesAClientStartedWithCodeOfItsStartersChoiceOrUnderATracer) {
  ASSERT_TRUE(fs::exists("/usr/bin/strace")) << "strace is not installed";
  // Each prefix goes between exec and the quoted client path, hence the trailing space. The first
  // two have the dynamic loader bring the probe library into the client; the third runs the client
  // as a child of strace.
  const std::string kStarts[] = {
      std::string("env LD_PRELOAD='") + KIVOVPN_LOADER_INJECTION_PROBE + "' ",
      std::string("env LD_AUDIT='") + KIVOVPN_LOADER_INJECTION_PROBE + "' ",
      "strace -o /dev/null ",
  };
  for (const std::string& start : kStarts) {
    RunningProgram client("KIVOVPN_ROOT='" + root_.path().string() + "' exec " + start + "'" +
                          client_.string() + "' ask");
    // Under strace the pid popen started is the tracer's, so the broker has to be given the one
    // the client announces.
    const std::optional<uint32_t> pid = StartClient(client);
    ASSERT_TRUE(pid) << start;
    RunningProgram broker(BrokerCommand(*pid));
    // Refused as it connects, and never let into the client's group.
    EXPECT_EQ(client.ReadLine(), "access denied") << start;
    uint32_t error = platform::kErrorSuccess;
    // Looked at before the broker is waited for, since the broker removes the group when it ends.
    const auto group = platform::ProgramGroup::Open(root_.paths().ClientProgramGroup(), error);
    ASSERT_TRUE(group) << error;
    std::vector<uint32_t> members;
    EXPECT_EQ(group->ListMembers(members), platform::kErrorSuccess);
    EXPECT_TRUE(members.empty()) << start;
    EXPECT_NE(client.Finish(), platform::kErrorSuccess) << start;
    // Not kBrokerExitRefused: the broker did start and turned the client away only at the
    // connection.
    EXPECT_EQ(broker.Finish(), kBrokerExitServed) << start;
  }
}

TEST_F(BrokerTest, PortableBrokerRefusesAClientWithoutItsRuntimeLauncher) {
  RunningProgram client(Command(client_, "hold"));
  const std::optional<uint32_t> pid = StartClient(client);
  ASSERT_TRUE(pid);
  RunningProgram broker(BrokerCommand(*pid, /*portable=*/true));
  EXPECT_EQ(broker.Finish(), kBrokerExitRefused);
  EXPECT_FALSE(EndpointPublished());
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  // The kill comes first because Finish waits for the client's end. A client ended by a signal has
  // no exit code, so the result is not compared.
  client.Finish();
}

TEST_F(BrokerTest, RefusesAnInstallFolderAUserCouldChange) {
  // Elevated from a folder others may write, the broker would run what any user put there.
  fs::permissions(folder_, fs::perms(0757));
  // This is the genuine client from beside the service, so the folder's mode, 0757 in place of the
  // staged 0755, is what differs from the tests that are served.
  RunningProgram client(Command(client_, "hold"));
  const std::optional<uint32_t> pid = StartClient(client);
  ASSERT_TRUE(pid);
  RunningProgram broker(BrokerCommand(*pid));
  EXPECT_EQ(broker.Finish(), kBrokerExitRefused);
  EXPECT_FALSE(EndpointPublished());
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  client.Finish();
}

}  // namespace
}  // namespace kivovpn::host
