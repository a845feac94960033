// The update channel's real jobs: preparing downloads and verifies a package over HTTPS,
// installing hands it to the update applier.
#pragma once

#include <memory>

#include "windows/runner/client/update/update_job.h"
#include "windows/runner/client/update/update_job_context.h"

namespace kivovpn::client {

std::unique_ptr<UpdateJobs> MakeUpdateJobs(UpdateJobContext context);

}  // namespace kivovpn::client
