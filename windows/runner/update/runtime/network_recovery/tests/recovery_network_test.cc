// The checks of filters and links, each case in a network namespace of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "windows/runner/update/runtime/network_recovery/recovery_preconditions.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/program_group.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"

namespace kivovpn::recovery {
namespace {

using Commands = std::vector<std::vector<std::string>>;

// Kept apart from the codes the checks return in these cases, so a failed command shows up as a
// mismatch.
constexpr uint32_t kSetupFailed = 0xFFFFFFF1;

// Runs the commands in a fresh namespace, then `check` there; kSetupFailed when a command failed.
uint32_t InScratch(const Commands& commands, const std::function<uint32_t()>& check,
                   std::string& reason) {
  auto scratch = platform::ScratchNamespace::Create(reason);
  // Told apart from kSetupFailed because the tests treat a namespace that cannot be entered as a
  // missing prerequisite, not as a failure.
  if (!scratch) return platform::kNamespaceEnterFailed;
  return platform::ResultInNamespaceThread(scratch->name(), [&]() -> uint32_t {
    for (const auto& command : commands) {
      if (platform::RunLabCommand(command) != platform::kErrorSuccess) return kSetupFailed;
    }
    // Runs on the namespace's own thread after the commands, so the interfaces or engine that the
    // check opens are opened inside the namespace.
    return check();
  });
}

// The kernel shows a link operationally up only once its link watch ran, which it puts off for up
// to a second while other links change (as other tests' do): the case's link is waited for first.
uint32_t CheckLinksOnceUp(const char* up_link) {
  // 500 polls of 10 ms wait 5 seconds at most, well above the second the link watch may take.
  constexpr int kUpPolls = 500;
  constexpr uint64_t kUpPollMs = 10;
  uint32_t error = 0;
  auto interfaces = platform::NetworkInterfaces::Open(error);
  if (!interfaces) return error;
  platform::NetworkLink link;
  // A null name skips the wait, for cases that bring no link of their own up. When the polls run
  // out the check still runs, and a case that expects a refusal then fails by its result.
  for (int poll = 0; up_link != nullptr && poll < kUpPolls; ++poll) {
    if (interfaces->LinkByName(up_link, link) == platform::kErrorSuccess && link.operationally_up) {
      break;
    }
    platform::SystemSleeper().SleepMs(kUpPollMs);
  }
  return CheckNoVpnAdapterRoutes(*interfaces);
}

// Drives the check with real veth pairs. A veth end has a carrier only while its peer is up, so
// each case that makes a pair also raises kvpeer.
TEST(CheckNoVpnAdapterRoutes, RefusesTheProductsLinksInUseOnly) {
  struct Case {
    const char* name;
    Commands commands;
    const char* up_link;  // set up by the commands
    uint32_t code;
  };
  // The cases vary one condition at a time. "kivovpn" left down passes although its name matches,
  // and "kivovpnx" is up with an address, so only its name lets it pass. "KivoVPN3" shows that the
  // digits and the capital letters still match.
  const Case cases[] = {
      {"no link but loopback", {}, nullptr, platform::kErrorSuccess},
      {"ours, down",
       {{"ip", "link", "add", "kivovpn", "type", "veth", "peer", "name", "kvpeer"},
        {"ip", "link", "set", "kvpeer", "up"}},
       nullptr,
       platform::kErrorSuccess},
      {"ours, up with an address",
       {{"ip", "link", "add", "kivovpn", "type", "veth", "peer", "name", "kvpeer"},
        {"ip", "link", "set", "kvpeer", "up"},
        {"ip", "address", "add", "10.77.0.1/24", "dev", "kivovpn"},
        {"ip", "link", "set", "kivovpn", "up"}},
       "kivovpn",
       platform::kErrorBusy},
      {"the engine's numbered link, up",
       {{"ip", "link", "add", "KivoVPN3", "type", "veth", "peer", "name", "kvpeer"},
        {"ip", "link", "set", "kvpeer", "up"},
        {"ip", "address", "add", "10.77.0.1/24", "dev", "KivoVPN3"},
        {"ip", "link", "set", "KivoVPN3", "up"}},
       "KivoVPN3",
       platform::kErrorBusy},
      {"someone else's, up",
       {{"ip", "link", "add", "kivovpnx", "type", "veth", "peer", "name", "kvpeer"},
        {"ip", "link", "set", "kvpeer", "up"},
        {"ip", "address", "add", "10.77.0.1/24", "dev", "kivovpnx"},
        {"ip", "link", "set", "kivovpnx", "up"}},
       "kivovpnx",
       platform::kErrorSuccess},
  };
  for (const Case& c : cases) {
    std::string reason;
    // The wait and the check share one call, so both see the links of the same namespace.
    const uint32_t result = InScratch(
        c.commands, [&] { return CheckLinksOnceUp(c.up_link); }, reason);
    if (result == platform::kNamespaceEnterFailed) return platform::MissingPrerequisite(reason);
    EXPECT_EQ(result, c.code) << c.name;
  }
}

// Every case first commits a rule of the product's own, then adds what the case needs; the check
// must overlook the first and judge the second.
TEST(CheckNoLiveFilters, SkipsTheProductsOwnTablesAndRefusesLiveOnes) {
  platform::TempRoot root;
  const std::string group = root.paths().ClientProgramGroup();
  uint32_t error = 0;
  // nft resolves a cgroup path when the rule is added, so the group has to exist before the socket
  // case runs.
  auto made = platform::ProgramGroup::Open(group, error);
  if (!made) return platform::MissingPrerequisite("no program group: " + std::to_string(error));
  // The rule needs both the path and its level, the depth in the cgroup tree at which nft compares
  // a socket's group.
  const std::string level = std::to_string(made->match().level);
  const std::string path = made->match().path;

  struct Case {
    const char* name;
    Commands commands;
    bool with_permit;
    uint32_t code;
  };
  // The refusing cases each reach a different test: the table name, the chain name in other
  // letters, the rule's comment, the socket match and the permit holders. The ordinary firewall
  // with its "ssh" comment shows that foreign objects alone do not refuse.
  const Case cases[] = {
      {"only the product's own table", {}, false, platform::kErrorSuccess},
      {"another firewall",
       {{"nft", "add table inet firewall"},
        {"nft", "add chain inet firewall output { type filter hook output priority 0 ; }"},
        {"nft", "add rule inet firewall output tcp dport 22 accept comment \"ssh\""}},
       false,
       platform::kErrorSuccess},
      {"a table named as ours in another family",
       {{"nft", "add table ip kivovpn"}, {"nft", "add chain ip kivovpn out"}},
       false,
       platform::kErrorBusy},
      {"a chain under the OpenVPN name in other letters",
       {{"nft", "add table inet firewall"}, {"nft", "add chain inet firewall OpenVPN"}},
       false,
       platform::kErrorBusy},
      {"a rule of a live session",
       {{"nft", "add table inet firewall"},
        {"nft", "add chain inet firewall output"},
        {"nft", "add rule inet firewall output drop comment \"KivoVPN kill switch\""}},
       false,
       platform::kErrorBusy},
      {"a rule for the client's sockets",
       {{"nft", "add table inet firewall"},
        {"nft", "add chain inet firewall output { type filter hook output priority 0 ; }"},
        {"nft", "add rule inet firewall output socket cgroupv2 level " + level + " \"" + path +
                    "\" accept"}},
       false,
       platform::kErrorBusy},
      {"a process's permits", {}, true, platform::kErrorBusy},
  };
  for (const Case& c : cases) {
    std::string reason;
    const uint32_t result = InScratch(
        c.commands,
        [&]() -> uint32_t {
          uint32_t opened = 0;
          auto engine = platform::FilterEngine::Open(opened);
          if (!engine) return kSetupFailed;
          platform::FilterBatch batch;
          platform::FilterRule ours;
          ours.action = platform::FilterAction::kBlock;
          // This name would be refused in a foreign table, so the first case passes only if the
          // listing leaves out the product's own tables.
          ours.name = "KivoVPN kill switch";
          batch.AddRule(ours);
          // A permit in the process table makes this test process a permit holder, and the check
          // refuses on that before it reads any object name.
          if (c.with_permit) {
            platform::FilterRule permit;
            permit.table = platform::FilterTable::kProcess;
            permit.action = platform::FilterAction::kPermitMark;
            permit.name = "KivoVPN permit";
            batch.AddRule(permit);
          }
          // Nothing is in force until the commit, and the engine stays open through the check,
          // which uses the same one.
          if (engine->Commit(batch) != platform::kErrorSuccess) return kSetupFailed;
          return CheckNoLiveFilters(*engine, group);
        },
        reason);
    if (result == platform::kNamespaceEnterFailed) return platform::MissingPrerequisite(reason);
    EXPECT_EQ(result, c.code) << c.name;
  }
  // Removed only after the last case, since the socket rule refers to the group.
  made->Remove();
}

}  // namespace
}  // namespace kivovpn::recovery
