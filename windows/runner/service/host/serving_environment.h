// What a serving mode dispatches with: the native diagnostic files, the caller's account, the
// maintenance probe and the runtime's units, built once per run for both serving modes.
#pragma once

#include "windows/runner/common/native_diagnostics/native_diagnostics.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/service/dispatch/dispatch_environment.h"
#include "windows/runner/service/dispatch/system_dispatch_sources.h"
#include "windows/runner/service/host/serving_runtime.h"

namespace kivovpn::host {

// Lives as long as the serving run; `runtime` outlives it.
class ServingEnvironment {
 public:
  ServingEnvironment(const platform::SystemPaths& paths, ServingRuntime& runtime,
                     native_diagnostics::CallerPolicy policy);
  ServingEnvironment(const ServingEnvironment&) = delete;
  ServingEnvironment& operator=(const ServingEnvironment&) = delete;

  const dispatch::DispatchEnvironment& environment() const { return environment_; }
  dispatch::NativeDiagnosticsWriter& diagnostics() { return diagnostics_; }

 private:
  native_diagnostics::NativeDiagnostics files_;
  dispatch::NativeDiagnosticFiles diagnostics_;
  dispatch::CallerTokenAccountSource caller_;
  dispatch::RegistryMaintenanceProbe maintenance_;
  dispatch::DispatchEnvironment environment_;
};

}  // namespace kivovpn::host
