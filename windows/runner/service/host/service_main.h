// The installed service's entry under the service manager: registration, the start checks, the
// runtime lock, the serving run and the final status, in that order.
#pragma once

#include "windows/runner/service/host/run_service_pipe.h"

namespace kivovpn::host {

// Returns once STOPPED has been reported and the runtime lock released; at once when the control
// handler cannot be registered.
void ServiceMain(const ServiceHost& host);

}  // namespace kivovpn::host
