/*
 * Checks what recovery tests before it touches the network: that no VPN process is running and
 * that no DNS rule of the product is registered. The process tests start real programs under
 * chosen names and folders, take their entries from a system snapshot and pass those entries to
 * CheckNoVpnProcesses. The rule tests build a registry in a temporary root and pass it to
 * CheckNoNrptRules. Both are table driven, with success or busy as the expected code.
 */
#include "windows/runner/update/runtime/network_recovery/recovery_preconditions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process_snapshot.h"
#include "windows/runner/platform/ipc/testing/test_child.h"
#include "windows/runner/service/network/nrpt_policy_keys.h"

namespace kivovpn::recovery {
namespace {

namespace fs = std::filesystem;

// A program started from a copy of sleep, so the system names it by the copy's file name.
std::unique_ptr<platform::TestChild> StartCopy(const fs::path& program) {
  // Each program gets its own folder under the test's root, because the folder as well as the name
  // decides the expected result.
  fs::create_directories(program.parent_path());
  fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
  const std::string path = program.string();
  // The path is copied into the lambda as a string made beforehand. execl returns only on failure,
  // so reaching the return means that the program was not started; otherwise sleep keeps the
  // process alive for 600 seconds.
  return platform::TestChild::Start([path]() -> uint32_t {
    ::execl(path.c_str(), path.c_str(), "600", static_cast<char*>(nullptr));
    return 1;
  });
}

// The snapshot's own entries for these processes, once each has started its program (empty
// when one never does).
std::vector<platform::ProcessSnapshotEntry> SnapshotOf(
    const std::vector<const platform::TestChild*>& children,
    const std::vector<std::string>& names) {
  // A child has its pid before it has replaced itself with the copied program, so a match on pid
  // alone could come too early. The name must match as well, and snapshots are repeated until one
  // of them holds all the children.
  for (int attempt = 0; attempt < 100000; ++attempt) {
    std::vector<platform::ProcessSnapshotEntry> all;
    EXPECT_EQ(platform::TakeProcessSnapshot(all), platform::kErrorSuccess);
    std::vector<platform::ProcessSnapshotEntry> ours;
    for (size_t i = 0; i < children.size(); ++i) {
      for (const auto& entry : all) {
        if (entry.pid == children[i]->Pid() && entry.name == names[i]) ours.push_back(entry);
      }
    }
    if (ours.size() == children.size()) return ours;
  }
  ADD_FAILURE() << "a program did not start";
  return {};
}

// The folder decides for engines but not for the service, so the same engine name must give busy
// in one place and success in another.
TEST(CheckNoVpnProcesses, CountsEnginesOnlyFromTheLaunchersFolderAndTheServiceAnywhere) {
  platform::TempRoot root;
  const fs::path launcher = root.path() / "KivoVPN";
  auto own = StartCopy(launcher / "openvpn");
  auto below = StartCopy(launcher / "engines/wireguard-go");
  auto elsewhere = StartCopy(root.path() / "Other/openvpn");
  // KivoVPN2 begins with the launcher folder's text without being inside it, so comparing paths as
  // plain text prefixes would wrongly count this engine.
  auto sibling = StartCopy(root.path() / "KivoVPN2/wireguard");
  auto service = StartCopy(root.path() / "Anywhere/kivovpn-service");
  ASSERT_TRUE(own && below && elsewhere && sibling && service);
  const auto own_entry = SnapshotOf({own.get()}, {"openvpn"});
  const auto below_entry = SnapshotOf({below.get()}, {"wireguard-go"});
  const auto others = SnapshotOf({elsewhere.get(), sibling.get()}, {"openvpn", "wireguard"});
  const auto service_entry = SnapshotOf({service.get()}, {"kivovpn-service"});

  // An engine that ended since the snapshot is passed over.
  auto ended = StartCopy(launcher / "openvpn-ended/openvpn");
  ASSERT_TRUE(ended);
  // The entry is taken while the program runs and kept after Kill and Join, so it names a process
  // that no longer exists when the check sees it.
  const auto ended_entry = SnapshotOf({ended.get()}, {"openvpn"});
  ended->Kill();
  ended->Join();

  struct Case {
    const char* name;
    std::vector<platform::ProcessSnapshotEntry> processes;
    uint32_t code;
  };
  // The last case uses pid 1, which is none of the children started here, so the name must lead to
  // busy, whatever its letter case.
  const Case cases[] = {
      {"others' engines only", others, platform::kErrorSuccess},
      {"an ended engine", ended_entry, platform::kErrorSuccess},
      {"an engine in the folder", own_entry, platform::kErrorBusy},
      {"an engine below it", below_entry, platform::kErrorBusy},
      {"the service from anywhere", service_entry, platform::kErrorBusy},
      {"the service's name in other letters", {{1, "KivoVPN-Service"}}, platform::kErrorBusy},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckNoVpnProcesses(launcher, c.processes), c.code) << c.name;
  }
}

TEST(CheckNoNrptRules, RefusesTheProductsRulesUnderEitherKey) {
  struct Case {
    const char* name;
    std::string_view key;
    const char* rule;
    uint32_t code;
  };
  const Case cases[] = {
      {"no keys at all", {}, nullptr, platform::kErrorSuccess},
      {"another product's rule", network::kNrptLocalKeyPath, "OtherRule-1",
       platform::kErrorSuccess},
      {"ours, local key", network::kNrptLocalKeyPath, "KivoVPNDNSRoutingV1-a",
       platform::kErrorBusy},
      {"ours in other letters, policy key", network::kNrptGroupPolicyKeyPath,
       "kivovpndnsroutingV1-b", platform::kErrorBusy},
      {"an OpenVPN client's", network::kNrptGroupPolicyKeyPath, "OpenVPNDNSRouting-c",
       platform::kErrorBusy},
  };
  for (const Case& c : cases) {
    // A new root for each case keeps a rule created by one case from deciding the next.
    platform::TempRoot root;
    const platform::RegistryHive machine = platform::RegistryHive::LocalMachine(root.paths());
    if (c.rule != nullptr) {
      platform::RegistryKey key;
      // The rule is a subkey of the chosen key, named by the case. A failed setup ends the test,
      // since the check would then run on a registry without the rule.
      ASSERT_EQ(machine.CreateKey(std::string(c.key) + "\\" + c.rule,
                                  platform::RegistryKeyOption::kNonVolatile, key),
                platform::kErrorSuccess)
          << c.name;
    }
    EXPECT_EQ(CheckNoNrptRules(machine), c.code) << c.name;
  }
}

}  // namespace
}  // namespace kivovpn::recovery
