// What the desktop client opens stays outside the kill switch, with real traffic: the real
// kivovpn_windows (with the program tests' application module) installed beside the real, signed
// kivovpn-service in a lab's client namespace, verified and moved into the client's program group
// by the service, the kill switch prepared and no tunnel. The client itself reaches the internet
// host; the address it opens goes to the desktop's opener, here a stand-in found on the client's
// PATH as "xdg-open" that probes the same host by TCP, UDP and DNS, and reaches nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/client/host/testing/host_test_protocol.h"
#include "windows/runner/common/registry_paths.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_socket.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/platform/registry/installer_registry.h"
#include "windows/runner/service/host/tests/running_program.h"
#include "windows/runner/service/host/tests/service_in_namespace.h"

namespace kivovpn::client {
namespace {

namespace fs = std::filesystem;
using platform::NetworkLab;

constexpr uint16_t kEchoPort = 7070;
// What the client opens: a sign-in page on the internet host.
const std::string kPage =
    std::string("http://") + NetworkLab::kInternetAddress + ":" + std::to_string(kEchoPort) +
    "/v1/auth/browser?state=probe";

std::vector<std::string> ReadLines(const fs::path& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// The report's "<key> <value>" lines as a map.
std::map<std::string, std::string> ReadFields(const fs::path& path) {
  std::map<std::string, std::string> fields;
  for (const std::string& line : ReadLines(path)) {
    const size_t space = line.find(' ');
    if (space != std::string::npos) fields[line.substr(0, space)] = line.substr(space + 1);
  }
  return fields;
}

// Polls, within a bound far above the client's start and the opener's blocked probes, until the
// condition holds.
template <typename Condition>
bool WaitFor(Condition condition) {
  for (int poll = 0; poll < 600; ++poll) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

bool HasLineStartingWith(const fs::path& report, const std::string& prefix) {
  const std::vector<std::string> lines = ReadLines(report);
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.starts_with(prefix); });
}

class OpenedProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    lab_ = NetworkLab::Create(reason);
    if (!lab_) return platform::MissingPrerequisite("no network lab here: " + reason);
    // The client's stand-in of the service tests is the real program here (see the build).
    service_ = std::make_unique<host::testing::ServiceInNamespace>(lab_->client());
    ASSERT_TRUE(service_->Install());
    const platform::SystemPaths& paths = service_->root().paths();
    folder_ = paths.ProgramFiles() / "KivoVPN";
    opener_folder_ = paths.Root() / "bin";
    // The installer's record makes the client an installed one, which asks the installed service.
    ASSERT_EQ(platform::RecordInstalledComponent(paths, common::kServiceComponentCode,
                                                 "{7E1F3A52-0C4B-4D8E-A6F9-2B5C8D1E4F70}",
                                                 (folder_ / "kivovpn-service").string()),
              platform::kErrorSuccess);
    fs::create_directories(folder_ / "data");
    fs::permissions(folder_ / "data", fs::perms(0755));
    fs::copy_file(KIVOVPN_HOST_TEST_MODULE, folder_ / "data/app.so");
    fs::create_directories(opener_folder_);
    fs::copy_file(KIVOVPN_URL_OPENER_PROBE, opener_folder_ / "xdg-open");
    fs::create_directories(paths.SessionRun(0).parent_path());
    uint32_t error = platform::kErrorSuccess;
    for (uint16_t port : {kEchoPort, uint16_t{53}, uint16_t{853}}) {
      echoes_.push_back(platform::LabEchoServer::Start(lab_->internet(), port, error));
      ASSERT_TRUE(echoes_.back()) << error;
    }
  }

  // Starts the client with `start` before it (a program that starts it, or nothing) in the lab's
  // client namespace with the open-url scenario, and quits it once it has reported its launch.
  std::vector<std::string> RunClient(const std::string& start, const fs::path& report) {
    const std::string root = service_->root().path().string();
    // The last run's quit file would end this one at once.
    fs::remove(report);
    fs::remove(report.string() + testing::kQuitFileSuffix);
    host::testing::RunningProgram client(service_->InNamespace(
        "env -u XDG_RUNTIME_DIR KIVOVPN_ROOT='" + root + "' XDG_CONFIG_HOME='" + root +
        "/config' QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software PATH='" +
        opener_folder_.string() + "':\"$PATH\" " + start + "'" +
        (folder_ / "kivovpn_windows").string() + "' " + testing::kScenarioArgument + "open-url '" +
        testing::kReportArgument + report.string() + "' '" + testing::kUrlArgument + kPage + "'"));
    EXPECT_TRUE(client.IsRunning());
    EXPECT_TRUE(WaitFor([&] { return HasLineStartingWith(report, "launch "); }))
        << ::testing::PrintToString(ReadLines(report));
    EXPECT_TRUE(WaitFor([&] { return fs::exists(opener_folder_ / "opened"); }))
        << "the opener never ran";
    fs::remove(opener_folder_ / "opened");
    std::ofstream(report.string() + testing::kQuitFileSuffix).close();
    EXPECT_EQ(client.Finish(), platform::kErrorSuccess) << start;
    return ReadLines(report);
  }

  std::unique_ptr<NetworkLab> lab_;
  // Declared after the lab: the service is uninstalled while its namespace still exists.
  std::unique_ptr<host::testing::ServiceInNamespace> service_;
  std::vector<std::unique_ptr<platform::LabEchoServer>> echoes_;
  fs::path folder_;         // the install folder: the service, the client and data/app.so
  fs::path opener_folder_;  // put first on the client's PATH: the stand-in "xdg-open"
};

TEST_F(OpenedProgramTest, ThePageTheClientOpensReachesNothingWhileTheClientDoes) {
  const fs::path opener = opener_folder_ / "xdg-open";
  const fs::path opened = opener_folder_ / "opened";
  const fs::path report = service_->root().path() / "report";

  // Without the kill switch the opener's probes come back: a blocked one later means blocked.
  const host::testing::ProgramRun direct =
      host::testing::RunCommand(service_->InNamespace("'" + opener.string() + "' '" + kPage + "'"));
  ASSERT_EQ(direct.code, platform::kErrorSuccess);
  std::map<std::string, std::string> open = ReadFields(opened);
  for (const char* probe : {"tcp", "udp", "dns", "dns-tls"}) {
    EXPECT_EQ(open[probe], "0") << probe << " without protection";
  }
  fs::remove(opened);

  const std::string root = service_->root().path().string();
  host::testing::RunningProgram client(service_->InNamespace(
      "env -u XDG_RUNTIME_DIR KIVOVPN_ROOT='" + root + "' XDG_CONFIG_HOME='" + root +
      "/config' QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software PATH='" +
      opener_folder_.string() + "':\"$PATH\" '" + (folder_ / "kivovpn_windows").string() +
      "' " + testing::kScenarioArgument + "open-url '" + testing::kReportArgument +
      report.string() + "' '" + testing::kUrlArgument + kPage + "'"));
  ASSERT_TRUE(client.IsRunning());
  EXPECT_TRUE(WaitFor([&] { return HasLineStartingWith(report, "launch "); }))
      << ::testing::PrintToString(ReadLines(report));
  EXPECT_TRUE(WaitFor([&] { return fs::exists(opened); })) << "the opener never ran";
  std::ofstream(report.string() + testing::kQuitFileSuffix).close();
  EXPECT_EQ(client.Finish(), platform::kErrorSuccess);

  // The client: verified, moved into the group, and let out by the kill switch.
  const std::string group_line = "0::/" + service_->root().paths().ClientProgramGroup();
  const std::vector<std::string> expected = {
      "started drew=1",     "prepare success:null", "self tcp ok",
      "self udp ok",        "self dns ok",          "self " + group_line,
      "launch success:true", "quit success:null",
  };
  EXPECT_EQ(ReadLines(report), expected);

  // The page it opened: started outside the client's group, blocked everywhere.
  open = ReadFields(opened);
  EXPECT_EQ(open["url"], kPage);
  EXPECT_NE(open["cgroup"], "") << "no cgroup reported";
  EXPECT_NE(open["cgroup"], group_line) << "the opened program shares the client's group";
  for (const char* probe : {"tcp", "udp", "dns", "dns-tls"}) {
    EXPECT_NE(open[probe], "0") << probe << " from the opened program passed the kill switch";
    EXPECT_NE(open[probe], "") << probe << " not reported";
  }
}

// A client started with code of its starter's choice through the dynamic loader, or under a
// tracer: the service refuses it with an error that names why, and the kill switch that a clean
// client prepared holds it as it holds every other program.
TEST_F(OpenedProgramTest, AClientStartedWithOtherCodeIsRefusedByNameAndStaysBehindTheKillSwitch) {
  ASSERT_TRUE(fs::exists("/usr/bin/strace")) << "strace is not installed";
  const fs::path report = service_->root().path() / "report";
  const std::string group_line = "0::/" + service_->root().paths().ClientProgramGroup();
  std::vector<std::string> lines = RunClient("", report);
  ASSERT_GE(lines.size(), 6u);
  ASSERT_EQ(lines[1], "prepare success:null") << "the kill switch was not prepared";
  EXPECT_EQ(lines[5], "self " + group_line);

  struct Case {
    std::string start;
    std::string refusal;  // the start of what the message names
  };
  const Case kCases[] = {
      {std::string("env LD_PRELOAD='") + KIVOVPN_LOADER_INJECTION_PROBE + "' ",
       "LD_PRELOAD is set: "},
      // The sanitizers' leak check cannot run under a tracer: it is left out there.
      {"env ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -o /dev/null ",
       "it is being traced by process "},
  };
  for (const Case& c : kCases) {
    lines = RunClient(c.start, report);
    ASSERT_EQ(lines.size(), 9u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "prepare error:broker_unavailable:message") << c.start;
    EXPECT_TRUE(lines[2].starts_with("prepare message The VPN service refused KivoVPN because " +
                                     c.refusal))
        << lines[2];
    for (size_t i = 3; i < 6; ++i) EXPECT_TRUE(lines[i].ends_with(" blocked")) << lines[i];
    EXPECT_NE(lines[6], "self " + group_line) << c.start;
    EXPECT_EQ(lines[7], "launch success:true") << c.start;
  }
}

}  // namespace
}  // namespace kivovpn::client
