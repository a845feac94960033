// The local snapshot: pending first, then the finished snapshot once, then pending again; its
// sections on a private machine root with the real service manager, the client's program copied
// beside its stand-ins, and the native log written by the native programs' writer.
#include "windows/runner/client/diagnostics/local_diagnostics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "windows/runner/common/native_diagnostics/native_diagnostics.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/services/service_manager.h"

namespace kivovpn::client::diagnostics {
namespace {

namespace fs = std::filesystem;
using codec::TypedValue;
using codec::TypedValueMap;

// The project version has a fourth part of 0 added, the form in which the collectors report a
// program's version.
const std::string kVersion = std::string(KIVOVPN_PROJECT_VERSION) + ".0";

// Lays out a private program folder with the fixture program standing in for the client. The tests
// add the service and runtime programs beside it as they need them, since the collectors look for
// those next to the client's own path.
class LocalDiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_);
    fs::copy_file(KIVOVPN_FIXTURE_PROGRAM, client_);
  }

  // Builds the set of callbacks the collectors draw on, with fixed answers for installation mode
  // and broker status. The last callback captures the fixture, so the sources must not outlive it.
  LocalDiagnosticsSources Sources(broker::InstallationModeResult mode, broker::BrokerStatus status,
                                  uint32_t status_error = 0) {
    return LocalDiagnosticsSources{
        root_.paths(),
        [mode] { return mode; },
        [status, status_error, mode](bool& unavailable) {
          unavailable = mode.mode == InstallationMode::kUnavailable;
          // An unknown status passes its reason through the thread's last error and not through
          // the return value, so a collector has to read that error right after the call.
          if (!status.known) platform::SetLastError(status_error);
          return status;
        },
        [this] { return std::optional<fs::path>(client_); },
    };
  }

  // Registers the service with the program at `program` (needs root, as the manager's writes do).
  bool RegisterService(const fs::path& program) {
    std::unique_ptr<platform::ServiceManager> manager;
    if (platform::ServiceManager::Open(root_.paths(), platform::kScManagerAllAccess, manager) !=
        platform::kErrorSuccess) {
      // Also the result when the process may not open the manager; the caller has to assert on it,
      // as nothing is reported here.
      return false;
    }
    platform::ServiceConfig config;
    // The argument makes this a command line and not a bare path. The collector has to separate
    // the program from it before it can read the program's version.
    config.binary_path = program.string() + " --service";
    std::unique_ptr<platform::ServiceHandle> service;
    return manager->CreateService("KivoVPNService", config, platform::kServiceAllAccess, service) ==
           platform::kErrorSuccess;
  }

  // The order of these three members matters: each path below is built from the one above it.
  platform::TempRoot root_;
  fs::path folder_ = root_.paths().ProgramFiles() / "KivoVPN";
  fs::path client_ = folder_ / "kivovpn_windows";
};

TEST_F(LocalDiagnosticsTest, PendingThenTheSnapshotOnceThenPendingAgain) {
  // Only the service program is put in place as a regular file, so the environment section must
  // show one program present and the other missing.
  fs::copy_file(KIVOVPN_FIXTURE_PROGRAM, folder_ / "kivovpn-service");
  fs::create_directory(folder_ / "kivovpn-runtime");  // a folder is not the program
  const native_diagnostics::NativeDiagnostics writer(
      root_.paths(), native_diagnostics::SystemUtcClock(),
      native_diagnostics::CallerPolicy::kOwnUserWhenNoCaller);
  // One line goes into the log before the collection starts, which is why exactly one event is
  // expected further down.
  writer.AppendNativeLogLine("broker", "broker_ready", "");

  LocalDiagnostics local(Sources({InstallationMode::kPortable, 0}, {true, false}));
  // The first call starts the collection and returns the pending snapshot without waiting for it.
  EXPECT_EQ(local.Snapshot(), PendingLocalSnapshot());
  TypedValueMap snapshot = PendingLocalSnapshot();
  // Polls at 10 ms for at most 1000 rounds, about ten seconds. If the collection never finishes,
  // the loop ends and the checks below fail instead of hanging.
  for (int poll = 0; poll < 1000 && snapshot == PendingLocalSnapshot(); ++poll) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    snapshot = local.Snapshot();
  }
  EXPECT_EQ(*codec::Find(snapshot, "schema_version"), TypedValue(int64_t{1}));
  EXPECT_EQ(*codec::Find(snapshot, "collection_pending"), TypedValue(false));
  // The error key is left out when no section failed; it is not present with a zero.
  EXPECT_EQ(codec::Find(snapshot, "collection_error"), nullptr);
  EXPECT_EQ(*codec::Find(snapshot, "environment"),
            TypedValue(TypedValueMap{{"installation_mode", "portable"},
                                     {"binary_version", kVersion},
                                     {"service_executable_present", true},
                                     {"runtime_executable_present", false}}));
  EXPECT_EQ(*codec::Find(snapshot, "runtime"),
            TypedValue(TypedValueMap{{"presence", "absent"}, {"detection_failed", false}}));
  // Error 1060 is the Windows code for a service that does not exist. The query still counts as
  // completed, because absence is an answer and not a failure to ask.
  EXPECT_EQ(*codec::Find(snapshot, "service"),
            TypedValue(TypedValueMap{{"name", "KivoVPNService"},
                                     {"state", "absent"},
                                     {"query_stage", "completed"},
                                     {"win32_error", int64_t{1060}}}));
  // The pointer leads into the snapshot map and is good only while that map is neither changed nor
  // destroyed.
  const TypedValue* native_log = codec::Find(snapshot, "native_log");
  ASSERT_NE(native_log, nullptr);
  EXPECT_EQ(*codec::Find(*native_log->AsMap(), "status"), TypedValue("ok"));
  EXPECT_EQ(codec::Find(*native_log->AsMap(), "events")->AsList()->size(), 1u);

  // Handed out once: the next call starts a new collection.
  EXPECT_EQ(local.Snapshot(), PendingLocalSnapshot());
  // Comes while the collection started by the call above may still be running. Afterwards Snapshot
  // can still be called and stays at pending.
  local.Shutdown();
  EXPECT_EQ(local.Snapshot(), PendingLocalSnapshot());
}

TEST_F(LocalDiagnosticsTest, EnvironmentAndRuntimeRecordWhyTheyDoNotKnow) {
  fs::create_directory(root_.path() / "target");
  fs::create_directory_symlink(root_.path() / "target", folder_ / "kivovpn-service");
  // The link leads to a real program, so only its being a link makes the runtime count as not
  // present.
  fs::create_symlink(KIVOVPN_FIXTURE_PROGRAM, folder_ / "kivovpn-runtime");
  // The empty status is an unknown one, so the callback leaves 1234 as the last error. The mode
  // carries its own error, access denied, which is 5.
  const LocalDiagnosticsSources sources =
      Sources({InstallationMode::kUnavailable, platform::kErrorAccessDenied}, {}, 1234);
  EXPECT_EQ(CollectEnvironment(sources), (TypedValueMap{{"installation_mode", "unavailable"},
                                                        {"win32_error", int64_t{5}},
                                                        {"binary_version", kVersion},
                                                        {"service_executable_present", false},
                                                        {"runtime_executable_present", false}}));
  // The two errors do not mix: 5 stays with the installation mode above, and 1234 from the broker
  // status shows up here.
  EXPECT_EQ(ProbePresence(sources), (TypedValueMap{{"presence", "unknown"},
                                                   {"detection_failed", true},
                                                   {"win32_error", int64_t{1234}}}));

  // Without its own path the client can say nothing of what lies beside it.
  LocalDiagnosticsSources no_path = Sources({InstallationMode::kInstalled, 0}, {true, true});
  // Only the path callback is replaced. The version is then left out and both program flags fall
  // to false, while the presence still comes from the broker status.
  no_path.module_path = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(CollectEnvironment(no_path), (TypedValueMap{{"installation_mode", "installed"},
                                                        {"service_executable_present", false},
                                                        {"runtime_executable_present", false}}));
  EXPECT_EQ(ProbePresence(no_path),
            (TypedValueMap{{"presence", "present"}, {"detection_failed", false}}));
}

TEST_F(LocalDiagnosticsTest, TheRegisteredServiceAndItsProgramsVersion) {
  // Registering a service needs root, so without it the test reports the missing prerequisite and
  // stops before it changes anything.
  if (!platform::IsProcessElevated()) return platform::MissingPrerequisite("root");
  const fs::path service = folder_ / "kivovpn-service";
  fs::copy_file(KIVOVPN_FIXTURE_PROGRAM, service);
  ASSERT_TRUE(RegisterService(service));
  // The fields of a registered service that has not been started. The comparison with the client's
  // version is left out here, because the cases below differ in just that key.
  const TypedValueMap stopped{{"name", "KivoVPNService"},        {"state", "stopped"},
                              {"query_stage", "completed"},      {"win32_exit_code", int64_t{0}},
                              {"service_exit_code", int64_t{0}}, {"process_present", false},
                              {"binary_version", kVersion}};
  TypedValueMap matching = stopped;
  matching.insert_or_assign("service_binary_matches_application", true);
  EXPECT_EQ(CollectServiceStatus(root_.paths(), kVersion), matching);
  TypedValueMap other = stopped;
  other.insert_or_assign("service_binary_matches_application", false);
  // The service program is the same as before; only the client version passed in differs, so the
  // flag turns false and binary_version stays.
  EXPECT_EQ(CollectServiceStatus(root_.paths(), "9.9.9.0"), other);
  // The client's own version unknown: nothing to compare.
  EXPECT_EQ(CollectServiceStatus(root_.paths(), ""), stopped);

  // A program without a version block has no version to report.
  fs::remove(service);
  // The temporary stream is destroyed at the end of this statement, so the text is on disk before
  // the collector reads the file.
  std::ofstream(service) << "not a program";
  TypedValueMap unversioned = stopped;
  // The key must be present, since erasing the end iterator is undefined; the map above sets it.
  // The comparison flag is missing too, as there is no service version to compare.
  unversioned.erase(unversioned.find(std::string_view("binary_version")));
  EXPECT_EQ(CollectServiceStatus(root_.paths(), kVersion), unversioned);
}

TEST(CollectSection, AFailingCollectorLeavesItsSectionOutAndMarksTheSnapshot) {
  TypedValueMap snapshot{{"schema_version", int64_t{1}}};
  CollectSection(snapshot, "environment", [] { return TypedValueMap{{"a", int64_t{1}}}; });
  // A throwing collector must neither stop the later sections nor leave a half-filled one behind.
  CollectSection(snapshot, "service", []() -> TypedValueMap { throw std::runtime_error("x"); });
  CollectSection(snapshot, "runtime", []() -> TypedValueMap { throw std::bad_alloc(); });
  // An empty section is still a result: it stays in the snapshot, unlike one whose collector
  // threw.
  CollectSection(snapshot, "native_log", [] { return TypedValueMap(); });
  // Two collectors failed with different exception types, yet the snapshot carries a single
  // collection_error with the same code for both.
  EXPECT_EQ(snapshot, (TypedValueMap{{"schema_version", int64_t{1}},
                                     {"environment", TypedValueMap{{"a", int64_t{1}}}},
                                     {"native_log", TypedValueMap()},
                                     {"collection_error", int64_t{574}}}));
}

TEST(ServiceStateName, TheWindowsStates) {
  // The index is the state number. Windows defines 1 to 7, so 0 and 8 test the values just outside
  // that range.
  const char* words[] = {"unknown",       "stopped", "start_pending",
                         "stop_pending",  "running", "continue_pending",
                         "pause_pending", "paused",  "unknown"};
  for (uint32_t state = 0; state < std::size(words); ++state) {
    EXPECT_EQ(ServiceStateName(state), words[state]) << state;
  }
}

}  // namespace
}  // namespace kivovpn::client::diagnostics
