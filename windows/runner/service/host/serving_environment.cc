/*
 * Builds the objects a serving run dispatches with. Members are constructed in the header's order,
 * not this list's: files_ must precede diagnostics_, which is built from it, and environment_
 * comes last because it takes the others.
 */
#include "windows/runner/service/host/serving_environment.h"

#include "windows/runner/common/native_diagnostics/utc_clock.h"

namespace kivovpn::host {

ServingEnvironment::ServingEnvironment(const platform::SystemPaths& paths, ServingRuntime& runtime,
                                       native_diagnostics::CallerPolicy policy)
    : files_(paths, native_diagnostics::SystemUtcClock(), policy),
      diagnostics_(files_),
      maintenance_(paths),
      environment_{caller_,          maintenance_,         diagnostics_,     runtime.snapshot(),
                   runtime.protection(), runtime.wireguard(), runtime.openvpn()} {}

}  // namespace kivovpn::host
