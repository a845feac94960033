// The install job: re-checks the installation, the running program, the update applier and the
// prepared package, then hands the package to the applier: started elevated with "--apply" for an
// installer package, or, for a portable package, a verified copy of it started from the staging
// folder with "--apply-portable", a handle of this process and the write end of a pipe on which
// it reports that the client must now end.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/client/update/staged_update.h"
#include "windows/runner/client/update/update_job.h"
#include "windows/runner/client/update/update_job_context.h"
#include "windows/runner/common/integrity/opened_file.h"

namespace kivovpn::client {

// The numbers at which the portable applier finds the ready pipe and the client's process handle.
inline constexpr int kReadyHandleNumber = 3;
inline constexpr int kParentHandleNumber = 4;

// The applier's arguments after its program: "--apply", "--source" <package>, "--sha256"
// <digest>, "--version" <version>. Each is one argument of its own, so paths need no quoting.
std::vector<std::string> InstallerApplierArguments(const StagedUpdate& staged);

// A failed install leaves the prepared update in place for another attempt with the same token.
// `stop` ends a pending elevation prompt ("update_cancelled").
UpdateJobResult InstallUpdateJob(const UpdateJob& job, std::unique_ptr<PreparedUpdate>& prepared,
                                 const std::atomic<bool>& stopping, platform::WaitHandle stop,
                                 const UpdateJobContext& context);

// The portable hand-off, once the installed applier has been verified. On success the staging
// folder is kept (the applier runs from it) and the prepared update is released.
update::UpdateFailure InstallPortableUpdate(const std::filesystem::path& program_folder,
                                            const integrity::OpenedFile& installed_applier,
                                            std::span<const uint8_t> reference_signer,
                                            std::unique_ptr<PreparedUpdate>& prepared,
                                            const std::atomic<bool>& stopping,
                                            const UpdateJobContext& context);

}  // namespace kivovpn::client
