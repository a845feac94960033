#include "windows/runner/service/protection/boot_protection_mode.h"

#include <vector>

#include "windows/runner/common/runtime_lock/runtime_lock.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/service/protection/boot_protection_file.h"
#include "windows/runner/service/protection/boot_protection_record.h"

namespace kivovpn::protection {

uint32_t RunBootProtection(const platform::SystemPaths& paths) {
  // A running service or broker puts its own set back after an outside flush, and the boot
  // table's blocks, first in line, would stop the tunnel its set lets through. Held to the end:
  // a runtime that starts after the load takes over from the boot table. A lock that cannot be
  // taken for any other reason holds no runtime either, and the table goes in.
  runtime_lock::RuntimeLock lock(paths);
  if (!runtime_lock::AcquireRuntimeLock(lock) && platform::GetLastError() == platform::kErrorBusy) {
    return platform::kErrorSuccess;
  }
  std::vector<uint8_t> bytes;
  uint32_t error =
      BootProtectionFile(paths.MachineState()).Read(kMaxBootProtectionRecordSize, bytes);
  // No file: the protection was removed, or never asked to hold.
  if (error == platform::kErrorFileNotFound) return platform::kErrorSuccess;
  if (error != platform::kErrorSuccess) return error;
  const auto protection = ParseBootProtectionRecord(bytes);
  if (!protection) return platform::kErrorInvalidData;
  auto engine = platform::FilterEngine::OpenWithoutTable(error);
  if (!engine) return error;
  return engine->LoadBootTable(BootFilterRules(*protection));
}

}  // namespace kivovpn::protection
