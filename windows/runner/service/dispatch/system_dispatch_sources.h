// The dispatcher's sources that exist on this machine already: the caller's account from the
// thread's caller token, the maintenance flag from the registry, and the caller's diagnostic files.
#pragma once

#include <string>
#include <string_view>

#include "windows/runner/common/native_diagnostics/native_diagnostics.h"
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

class NativeDiagnosticFiles final : public NativeDiagnosticsWriter {
 public:
  explicit NativeDiagnosticFiles(const native_diagnostics::NativeDiagnostics& files)
      : files_(files) {}
  void WriteBrokerStage(std::string_view stage) override { files_.WriteBrokerStage(stage); }
  void WriteLastOperation(std::string_view method, std::string_view status) override {
    files_.WriteLastOperation(method, status);
  }
  void WriteLastError(std::string_view method, std::string_view code) override {
    files_.WriteLastError(method, code);
  }
  void AppendNativeLogLine(std::string_view area, std::string_view event,
                           std::string_view code) override {
    files_.AppendNativeLogLine(area, event, code);
  }

 private:
  const native_diagnostics::NativeDiagnostics& files_;
};

}  // namespace kivovpn::dispatch
