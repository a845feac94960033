#include "windows/runner/service/protection/boot_protection_mode.h"

#include <vector>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/service/protection/boot_protection_file.h"
#include "windows/runner/service/protection/boot_protection_record.h"

namespace kivovpn::protection {

uint32_t RunBootProtection(const platform::SystemPaths& paths) {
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
