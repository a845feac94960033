// The recovery mode run as the launcher runs it: a program of its own in a network namespace and a
// PID namespace with its own /proc, so that only what the case starts there counts as live.
#include "windows/runner/update/runtime/network_recovery/recover_network.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "windows/runner/common/integrity/tests/test_signing.h"
#include "windows/runner/common/runtime_lock/runtime_lock.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/service/network/nrpt_policy_keys.h"
#include "windows/runner/service/protection/boot_protection_file.h"

namespace kivovpn::recovery {
namespace {

namespace fs = std::filesystem;

// Differs from the codes the cases expect (0, 5 and 170), so a setup that broke cannot look like a
// refusal.
constexpr uint32_t kSetupFailed = 0xFFFFFFF1;

enum class Launcher { kSigned, kUnsigned };
enum class Account { kRoot, kOtherUser };

// The defaults describe a run that should succeed: signed, as root, with nothing live. Each
// refusing case changes one of them. Designated initializers must follow the order of these
// fields.
struct Case {
  const char* name;
  Launcher launcher = Launcher::kSigned;
  Account account = Account::kRoot;
  std::vector<std::string> nft = {};  // run before the mode
  bool dns_rule = false;
  bool runtime_lock_held = false;
  bool engine_in_folder = false;  // an OpenVPN engine started from the launcher's folder
  uint32_t code = 0;
};

// Starts as a failed setup, so every early return that does not set the code fails the case's
// comparison.
struct Outcome {
  uint32_t code = kSetupFailed;
  bool table_left = false;
  bool boot_file_left = false;
};

// Builds a portable folder and the leftovers under a temporary root, runs the recovery probe as a
// separate program in a scratch network namespace, and reads the answer from its output.
// Afterwards it looks at what is left of the table and the boot protection file.
Outcome RunCase(const Case& c, std::string& reason) {
  platform::TempRoot root;
  const integrity::test_signing::TestSigner signer(root.path() / "signing", "KivoVPN Test");
  signer.InstallAnchor(root.paths());
  const fs::path folder = root.path() / "portable";
  const fs::path launcher = folder / "kivovpn-runtime";
  fs::create_directories(folder);
  // Any executable will do: the launcher is never run here, and its path is only handed to the
  // probe as the file to check.
  fs::copy_file("/bin/true", launcher);
  if (c.launcher == Launcher::kSigned && !signer.Sign(launcher).empty()) return {};
  // The copy's file name becomes its process name, which is what the engine rule compares; the
  // program itself only has to stay alive.
  if (c.engine_in_folder) fs::copy_file("/bin/sleep", folder / "openvpn");
  if (c.dns_rule) {
    platform::RegistryKey key;
    const std::string path = std::string(network::kNrptLocalKeyPath) + "\\KivoVPNDNSRoutingV1-x";
    if (platform::RegistryHive::LocalMachine(root.paths())
            .CreateKey(path, platform::RegistryKeyOption::kNonVolatile, key) != 0) {
      return {};
    }
  }
  // The boot protection file the dead runtime's kill switch left beside its tables.
  const protection::BootProtectionFile boot_file(root.paths().MachineState());
  // The cases look only at whether the file still exists, not at its content.
  const uint8_t left_bytes[] = {'K', 'I', 'B', 'T'};
  if (boot_file.Write(left_bytes) != platform::kErrorSuccess) return {};
  // Declared at this level so that a lock taken for the case is still held while the probe runs.
  // Without the acquire the object leaves the lock free for the probe.
  runtime_lock::RuntimeLock lock(root.paths());
  if (c.runtime_lock_held && !runtime_lock::AcquireRuntimeLock(lock)) return {};

  auto scratch = platform::ScratchNamespace::Create(reason);
  // A code of its own lets the test report a missing prerequisite instead of a failure.
  if (!scratch) return {.code = platform::kNamespaceEnterFailed};
  Outcome outcome;
  platform::RunInNamespaceThread(scratch->name(), [&] {
    uint32_t error = 0;
    auto engine = platform::FilterEngine::Open(error);
    if (!engine) return;
    platform::FilterRule left;  // what a runtime that died left behind
    // The name would pass ObjectNameMatches, yet the first case expects success: objects in the
    // product's own tables are leftovers and not signs of life.
    left.name = "KivoVPN kill switch";
    platform::FilterBatch batch;
    batch.AddRule(left);
    if (engine->Commit(batch) != 0) return;
    for (const std::string& command : c.nft) {
      if (platform::RunLabCommand({"nft", command}) != 0) return;
    }
    // Points the probe at the same temporary root, where the trust anchor, lock, registry and boot
    // file of this case were set up.
    std::vector<std::string> argv = {"env", "KIVOVPN_ROOT=" + root.path().string()};
    // The namespaces need root: another account is taken only inside them.
    const std::string account =
        c.account == Account::kOtherUser ? "setpriv --reuid=1000 --regid=1000 --clear-groups " : "";
    const std::string probe =
        account + std::string(KIVOVPN_RECOVERY_PROBE) + " " + launcher.string();
    // Until the background child has executed the copy, its comm still shows the shell's name. The
    // loop waits for "openvpn" there, or the probe could take its process list too early and miss
    // the engine.
    const std::string engine_first = (folder / "openvpn").string() +
                                     " 600 & while ! grep -qs openvpn /proc/$!/comm; do :; done; ";
    // Without --fork, sh would not itself enter the new PID namespace; as the forked child it
    // becomes process 1 there.
    for (const char* word : {"unshare", "--pid", "--fork", "--mount-proc", "sh", "-c"}) {
      argv.push_back(word);
    }
    // With exec the probe takes the shell's place as process 1. When it ends, the kernel kills the
    // rest of that namespace, so the engine's 600 seconds are not waited out.
    argv.push_back((c.engine_in_folder ? engine_first : std::string()) + "exec " + probe);
    std::string output;
    // The command must itself end with 0; the recovery's answer, refusals included, is the number
    // the probe prints.
    if (platform::RunLabCommand(argv, &output) != 0) return;
    outcome.code = static_cast<uint32_t>(std::stoul(output));
    bool enabled = false;
    // Only a not-found answer counts as removed; any other result leaves table_left true. The
    // enabled flag itself is not used.
    outcome.table_left = engine->IsEnabled(enabled) != platform::kErrorNotFound;
  });
  outcome.boot_file_left = fs::exists(boot_file.path());
  return outcome;
}

TEST(RecoverNetwork, RemovesTheLeftoversOnlyWhenNothingIsLive) {
  // The filter case puts its rule in a foreign table named "other", so only the comment "KivoVPN
  // session" can give it away.
  const Case cases[] = {
      {.name = "leftovers only", .code = platform::kErrorSuccess},
      {.name = "an unsigned launcher",
       .launcher = Launcher::kUnsigned,
       .code = platform::kErrorAccessDenied},
      {.name = "not elevated",
       .account = Account::kOtherUser,
       .code = platform::kErrorAccessDenied},
      {.name = "a DNS rule of the product", .dns_rule = true, .code = platform::kErrorBusy},
      {.name = "a runtime holds the lock", .runtime_lock_held = true, .code = platform::kErrorBusy},
      {.name = "a live session's filter",
       .nft = {"add table inet other", "add chain inet other out",
               "add rule inet other out accept comment \"KivoVPN session\""},
       .code = platform::kErrorBusy},
      {.name = "an engine from the launcher's folder",
       .engine_in_folder = true,
       .code = platform::kErrorBusy},
  };
  for (const Case& c : cases) {
    std::string reason;
    const Outcome outcome = RunCase(c, reason);
    if (outcome.code == platform::kNamespaceEnterFailed) {
      return platform::MissingPrerequisite(reason);
    }
    EXPECT_EQ(outcome.code, c.code) << c.name;
    // A refusal never deletes anything; a removal takes the boot protection file too, or the
    // next service would put the protection it describes back.
    EXPECT_EQ(outcome.table_left, c.code != platform::kErrorSuccess) << c.name;
    // Checked on refusals too: the file must survive every case whose expected code is not 0.
    EXPECT_EQ(outcome.boot_file_left, c.code != platform::kErrorSuccess) << c.name;
  }
}

}  // namespace
}  // namespace kivovpn::recovery
