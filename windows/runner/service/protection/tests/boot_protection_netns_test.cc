// The kill switch across a restart of the machine, with real traffic in a lab namespace: the
// service keeps the boot-time filters in the machine state folder, the boot mode loads them into a
// kernel that forgot every table, and the service's start takes over from the boot table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "windows/runner/common/runtime_lock/runtime_lock.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/lab_socket.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/protection/boot_protection_file.h"
#include "windows/runner/service/protection/boot_protection_mode.h"
#include "windows/runner/service/protection/network_protection.h"
#include "windows/runner/service/protection/testing/network_protection_lab.h"

namespace kivovpn::protection {
namespace {

using platform::LabProtocol;
using platform::LabTrip;
using platform::NetworkLab;
namespace fs = std::filesystem;

constexpr uint16_t kEchoPort = 7071;
// The loopback interface stands for the tunnel: it is there in every namespace.
constexpr uint64_t kLoopbackIndex = 1;

bool BootTableExists() {
  uint32_t error = 0;
  auto engine = platform::FilterEngine::OpenWithoutTable(error);
  bool exists = false;
  EXPECT_TRUE(engine && engine->BootTableExists(exists) == platform::kErrorSuccess);
  return exists;
}

bool PersistentTableExists() {
  uint32_t error = 0;
  auto engine = platform::FilterEngine::OpenWithoutTable(error);
  bool enabled = false;
  return engine && engine->IsEnabled(enabled) == platform::kErrorSuccess;
}

class BootProtectionTraffic : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    lab_ = NetworkLab::Create({.ipv6 = true}, reason);
    if (!lab_) return platform::MissingPrerequisite("no network lab here: " + reason);
    uint32_t error = 0;
    // The internet's echo, and one in the client's own namespace for loopback.
    for (const std::string& ns : {lab_->internet(), lab_->client()}) {
      echoes_.push_back(platform::LabEchoServer::Start(ns, kEchoPort, error));
      ASSERT_TRUE(echoes_.back()) << error;
    }
    env_ = LabEnvironment(service::ProcessMode::kService);
    env_.boot_protection_folder = root_.paths().MachineState();
  }

  fs::path BootFile() const { return BootProtectionFile(root_.paths().MachineState()).path(); }

  // Whether each kind of traffic of the client namespace gets through, as expected.
  void ExpectTraffic(bool outside, bool service, const std::string& label) {
    const std::vector<std::pair<LabTrip, const char*>> trips = {
        {Trip(LabProtocol::kTcp, NetworkLab::kInternetAddress, kEchoPort), "tcp"},
        {Trip(LabProtocol::kUdp, NetworkLab::kInternetAddress, kEchoPort), "udp"},
        {Trip(LabProtocol::kTcp, NetworkLab::kInternetAddress6, kEchoPort), "tcp ipv6"},
        {Trip(LabProtocol::kUdp, NetworkLab::kInternetAddress6, kEchoPort), "udp ipv6"},
        {Marked(Trip(LabProtocol::kTcp, NetworkLab::kInternetAddress, kEchoPort)), "service tcp"},
        {Trip(LabProtocol::kTcp, "127.0.0.1", kEchoPort), "loopback"},
        {Trip(LabProtocol::kUdp, "::1", kEchoPort), "loopback ipv6"},
    };
    std::vector<LabTrip> run;
    for (const auto& [trip, what] : trips) run.push_back(trip);
    const auto results = RunTrips(lab_->client(), run);
    for (size_t i = 0; i < trips.size(); ++i) {
      const std::string_view what = trips[i].second;
      const bool passes =
          what.starts_with("loopback") || (what.starts_with("service") ? service : outside);
      EXPECT_EQ(results[i] == platform::kErrorSuccess, passes)
          << label << ": " << what << " gave " << results[i];
    }
  }

  // What a restart of the machine leaves: no table at all, whatever the processes had made.
  void ForgetTables() {
    for (const char* table : {"kivovpn", "kivovpn_boot"}) {
      Nft(lab_->client(), {"delete", "table", "inet", table});
    }
    EXPECT_FALSE(PersistentTableExists());
    EXPECT_FALSE(BootTableExists());
  }

  // The boot unit's command: the real program in the namespace, under the test's root.
  bool RunBootProgram() {
    return platform::RunLabCommand({"ip", "netns", "exec", lab_->client(), "env",
                                    "KIVOVPN_ROOT=" + root_.path().string(),
                                    KIVOVPN_SERVICE_PROGRAM, "--kivovpn-boot-protection"}) ==
           platform::kErrorSuccess;
  }

  std::unique_ptr<NetworkLab> lab_;
  std::vector<std::unique_ptr<platform::LabEchoServer>> echoes_;
  platform::TempRoot root_;
  NetworkProtectionEnvironment env_;
};

TEST_F(BootProtectionTraffic, TheKillSwitchHoldsFromBootUntilTheServiceAndGoesWithTheDisconnect) {
  const uint32_t done = InNamespace(lab_->client(), [&] {
    {
      NetworkProtection before(env_);
      EXPECT_TRUE(before.BindOwner(kOwnerSid));
      EXPECT_TRUE(before.Prepare(VpnProtocol::kOpenVpn, {}));
      ExpectTraffic(false, true, "prepared");
      // A tunnel's permits change nothing the file says: it is written again only after
      // something else has replaced it.
      const auto inode = [&] {
        struct stat status {};
        return ::stat(BootFile().c_str(), &status) == 0 ? status.st_ino : 0;
      };
      const ino_t written = inode();
      EXPECT_NE(written, 0u);
      EXPECT_TRUE(before.ActivateTunnel(VpnProtocol::kOpenVpn, kLoopbackIndex, {}));
      EXPECT_EQ(inode(), written);
      const fs::path copy = BootFile().string() + ".copy";
      fs::copy_file(BootFile(), copy);
      fs::rename(copy, BootFile());
      const ino_t replaced = inode();
      EXPECT_TRUE(before.RevertToPrepared());
      EXPECT_NE(inode(), replaced);
      EXPECT_NE(inode(), 0u);
    }
    std::error_code error;
    EXPECT_EQ(fs::status(BootFile(), error).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    ForgetTables();
    ExpectTraffic(true, true, "restarted, before the boot mode");
    EXPECT_TRUE(RunBootProgram());
    EXPECT_TRUE(BootTableExists());
    ExpectTraffic(false, false, "boot table");

    // The service starts: its recovery replaces the boot table with the prepared set.
    NetworkProtection service(env_);
    std::string sid;
    EXPECT_TRUE(service.RecoverPersisted(&sid));
    EXPECT_EQ(sid, kOwnerSid);
    EXPECT_EQ(service.QueryState(VpnProtocol::kOpenVpn), (NetworkProtectionState{true, true, 1}));
    EXPECT_TRUE(service.IsPolicyVerified());
    EXPECT_FALSE(BootTableExists());
    ExpectTraffic(false, true, "recovered");
    EXPECT_TRUE(fs::exists(BootFile()));

    // The disconnect takes the file away: the next start of the machine installs nothing.
    EXPECT_TRUE(service.Remove(VpnProtocol::kOpenVpn));
    EXPECT_FALSE(fs::exists(BootFile(), error));
    ExpectTraffic(true, true, "removed");
    ForgetTables();
    EXPECT_TRUE(RunBootProgram());
    EXPECT_FALSE(BootTableExists());
    EXPECT_FALSE(PersistentTableExists());
    ExpectTraffic(true, true, "restarted after the disconnect");
    return platform::kErrorSuccess;
  });
  EXPECT_EQ(done, platform::kErrorSuccess);
}

TEST_F(BootProtectionTraffic, AStartWithoutAKeptSetTakesALeftoverBootTableAway) {
  const uint32_t done = InNamespace(lab_->client(), [&] {
    {
      NetworkProtection before(env_);
      EXPECT_TRUE(before.BindOwner(kOwnerSid));
      EXPECT_TRUE(before.Prepare(VpnProtocol::kWireGuard, {}));
    }
    ForgetTables();
    EXPECT_EQ(RunBootProtection(root_.paths()), platform::kErrorSuccess);
    ExpectTraffic(false, false, "boot table");
    fs::remove(BootFile());
    NetworkProtection service(env_);
    std::string sid = "unchanged";
    EXPECT_TRUE(service.RecoverPersisted(&sid));
    EXPECT_EQ(sid, "");
    EXPECT_FALSE(service.IsActive(VpnProtocol::kWireGuard));
    EXPECT_FALSE(BootTableExists());
    ExpectTraffic(true, true, "started without a kept set");
    return platform::kErrorSuccess;
  });
  EXPECT_EQ(done, platform::kErrorSuccess);
}

// A restart of nftables.service flushes the filter and runs the boot unit again. While a runtime
// holds the runtime lock, it puts its own set back and the boot mode leaves the filter to it; once
// the runtime is gone, the boot table holds.
TEST_F(BootProtectionTraffic, TheBootModeLoadsNothingWhileARuntimeRuns) {
  const uint32_t done = InNamespace(lab_->client(), [&] {
    {
      NetworkProtection kept(env_);
      EXPECT_TRUE(kept.BindOwner(kOwnerSid));
      EXPECT_TRUE(kept.Prepare(VpnProtocol::kWireGuard, {}));
    }
    ForgetTables();
    {
      runtime_lock::RuntimeLock runtime(root_.paths());
      EXPECT_TRUE(runtime_lock::AcquireRuntimeLock(runtime));
      EXPECT_TRUE(RunBootProgram());
      EXPECT_FALSE(BootTableExists());
      ExpectTraffic(true, true, "a runtime runs");
    }
    EXPECT_TRUE(RunBootProgram());
    EXPECT_TRUE(BootTableExists());
    ExpectTraffic(false, false, "the runtime gone");
    return platform::kErrorSuccess;
  });
  EXPECT_EQ(done, platform::kErrorSuccess);
}

TEST_F(BootProtectionTraffic, TheBootModeLoadsNothingFromAFileItCannotTrust) {
  const fs::path state = root_.paths().MachineState();
  struct Case {
    const char* what;
    std::function<void()> spoil;
    uint32_t expected;
  };
  const auto owned_by = [this](uint32_t uid) {
    return [this, uid] { EXPECT_EQ(::chown(BootFile().c_str(), uid, 0), 0); };
  };
  const Case kCases[] = {
      {"file of another owner", owned_by(kOwnerUid), platform::kErrorAccessDenied},
      {"file writable by others",
       [&] { fs::permissions(BootFile(), fs::perms::others_write, fs::perm_options::add); },
       platform::kErrorAccessDenied},
      {"folder writable by others", [&] { fs::permissions(state, fs::perms::all); },
       platform::kErrorAccessDenied},
      {"a second name", [&] { fs::create_hard_link(BootFile(), state / "other"); },
       platform::kErrorAccessDenied},
      {"a link in its place",
       [&] {
         fs::rename(BootFile(), state / "kept");
         fs::create_symlink(state / "kept", BootFile());
       },
       platform::kErrorAccessDenied},
      {"not a record", [&] { std::ofstream(BootFile(), std::ios::trunc) << "flush ruleset\n"; },
       platform::kErrorInvalidData},
  };
  const uint32_t done = InNamespace(lab_->client(), [&] {
    for (const auto& c : kCases) {
      {
        NetworkProtection kept(env_);
        EXPECT_TRUE(kept.BindOwner(kOwnerSid));
        EXPECT_TRUE(kept.Prepare(VpnProtocol::kWireGuard, {})) << c.what;
      }
      ForgetTables();
      c.spoil();
      EXPECT_EQ(RunBootProtection(root_.paths()), c.expected) << c.what;
      EXPECT_FALSE(BootTableExists()) << c.what;
      fs::remove_all(state);
    }
    return platform::kErrorSuccess;
  });
  EXPECT_EQ(done, platform::kErrorSuccess);
}

}  // namespace
}  // namespace kivovpn::protection
