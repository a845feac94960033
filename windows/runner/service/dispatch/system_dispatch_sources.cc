/*
 * Thin adapters that join the dispatcher's interfaces to the caller token and the maintenance
 * flag, asking anew on each call and caching nothing here.
 */
#include "windows/runner/service/dispatch/system_dispatch_sources.h"

#include "windows/runner/common/runtime_lock/maintenance_flag.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::dispatch {

std::string CallerTokenAccountSource::GetCallerAccount() { return platform::GetCallerAccount(); }

bool RegistryMaintenanceProbe::IsMaintenanceInProgress() {
  return runtime_lock::IsMaintenanceInProgress(paths_);
}

}  // namespace kivovpn::dispatch
