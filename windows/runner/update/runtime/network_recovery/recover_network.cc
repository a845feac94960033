#include "windows/runner/update/runtime/network_recovery/recover_network.h"

#include <memory>
#include <vector>

#include "windows/runner/common/integrity/authenticode.h"
#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/common/runtime_lock/runtime_lock.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process_snapshot.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/service/protection/boot_protection_file.h"
#include "windows/runner/service/protection/filtering_policy.h"
#include "windows/runner/update/runtime/network_recovery/recovery_preconditions.h"

namespace kivovpn::recovery {

uint32_t CheckRecoveryPreconditions(const std::filesystem::path& launcher_folder,
                                    const platform::SystemPaths& paths) {
  std::vector<platform::ProcessSnapshotEntry> processes;
  if (const uint32_t error = platform::TakeProcessSnapshot(processes)) return error;
  if (const uint32_t error = CheckNoVpnProcesses(launcher_folder, processes)) return error;

  uint32_t error = platform::kErrorSuccess;
  const auto engine = platform::FilterEngine::OpenWithoutTable(error);
  if (!engine) return error;
  if ((error = CheckNoLiveFilters(*engine, paths.ClientProgramGroup()))) return error;

  const auto interfaces = platform::NetworkInterfaces::Open(error);
  if (!interfaces) return error;
  if ((error = CheckNoVpnAdapterRoutes(*interfaces))) return error;

  return CheckNoNrptRules(platform::RegistryHive::LocalMachine(paths));
}

uint32_t RecoverNetwork(const std::filesystem::path& launcher, const platform::SystemPaths& paths) {
  if (!platform::IsProcessElevated()) return platform::kErrorAccessDenied;

  // Only the product's own, signed launcher removes the product's protection.
  integrity::OpenedFile own;
  if (!integrity::OpenRegularFile(own, launcher, /*lock_folders=*/true)) {
    return platform::kErrorAccessDenied;
  }
  std::vector<uint8_t> signer;
  if (!integrity::VerifyAuthenticodeChain(own, signer, nullptr, false, paths)) {
    return platform::kErrorAccessDenied;
  }

  // Held to the end, so that no runtime starts while the checks' answer still holds.
  runtime_lock::RuntimeLock lock(paths);
  if (!runtime_lock::AcquireRuntimeLock(lock)) return platform::GetLastError();

  uint32_t error = platform::kErrorSuccess;
  if ((error = CheckRecoveryPreconditions(launcher.parent_path(), paths))) return error;

  protection::FilteringState state;
  state.engine = platform::FilterEngine::OpenWithoutTable(error);
  if (!state.engine) return error;
  platform::FilterBatch batch;
  if ((error = protection::RemoveFilteringObjects(state, batch, /*persistent_only=*/false))) {
    return error;
  }
  // One transaction: either every object goes or nothing changed.
  if ((error = state.engine->Commit(batch))) return error;
  // The boot protection file stands for the boot table, which went with the commit: left behind,
  // the next service would adopt the protection it describes and close the network again.
  return protection::BootProtectionFile(paths.MachineState()).Remove();
}

}  // namespace kivovpn::recovery
