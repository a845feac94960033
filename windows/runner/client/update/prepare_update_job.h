// The prepare job: checks that this installation may update itself to the announced version,
// downloads the package into a new protected staging folder, verifies it and keeps it, held
// open, as the channel's prepared update under a fresh token.
#pragma once

#include <atomic>
#include <memory>

#include "windows/runner/client/update/update_job.h"
#include "windows/runner/client/update/update_job_context.h"

namespace kivovpn::client {

// Releases any earlier prepared update first, so that a failed preparation leaves none; a failure
// once the staging folder exists removes that folder again. Success value: the token.
UpdateJobResult PrepareUpdateJob(const UpdateJob& job, std::unique_ptr<PreparedUpdate>& prepared,
                                 const std::atomic<bool>& stopping,
                                 const UpdateJobContext& context);

}  // namespace kivovpn::client
