// The dispatcher's sources that exist on this machine already: the caller's account from the
// thread's caller token, the maintenance flag from the registry, and the caller's diagnostic files.
#pragma once

#include <string>
#include <string_view>

#include "windows/runner/common/native_diagnostics/native_diagnostic_files.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/service/dispatch/dispatch_environment.h"

namespace kivovpn::dispatch {

class CallerTokenAccountSource final : public CallerAccountSource {
 public:
  std::string GetCallerAccount() override;
};

class RegistryMaintenanceProbe final : public MaintenanceProbe {
 public:
  explicit RegistryMaintenanceProbe(platform::SystemPaths paths) : paths_(std::move(paths)) {}
  bool IsMaintenanceInProgress() override;

 private:
  platform::SystemPaths paths_;
};

using native_diagnostics::NativeDiagnosticFiles;

}  // namespace kivovpn::dispatch
