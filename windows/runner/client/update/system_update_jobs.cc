/*
 * Binds the prepare and install functions to one shared context and offers them as an UpdateJobs
 * object. System() fills a context from the running process and machine, while MakeUpdateJobs
 * takes whichever context it is given. The prepared update and the stop flag come from the caller
 * with each call, so nothing about a single update is kept here.
 */
#include "windows/runner/client/update/system_update_jobs.h"

#include <openssl/x509.h>

#include <filesystem>
#include <utility>

#include "windows/runner/client/update/install_update_job.h"
#include "windows/runner/client/update/prepare_update_job.h"
#include "windows/runner/platform/core/module_path.h"

namespace kivovpn::client {
namespace {

class UpdateJobsWithContext final : public UpdateJobs {
 public:
  explicit UpdateJobsWithContext(UpdateJobContext context) : context_(std::move(context)) {}

  UpdateJobResult Prepare(const UpdateJob& job, std::unique_ptr<PreparedUpdate>& prepared,
                          const std::atomic<bool>& stopping) override {
    return PrepareUpdateJob(job, prepared, stopping, context_);
  }
  UpdateJobResult Install(const UpdateJob& job, std::unique_ptr<PreparedUpdate>& prepared,
                          const std::atomic<bool>& stopping, platform::WaitHandle stop) override {
    return InstallUpdateJob(job, prepared, stopping, stop, context_);
  }

 private:
  // Const, so that one job cannot alter what the next one reads.
  const UpdateJobContext context_;
};

}  // namespace

// The first three sources are stored as callables and evaluated when called; staging and launcher
// are obtained right here. relative_path() drops the leading slash, because joining an absolute
// path would discard Root().
UpdateJobContext UpdateJobContext::System() {
  UpdateJobContext context;
  context.is_native_x64 = [] { return IsNativeAmd64(); };
  context.installation_mode = [] { return DetectInstallationMode(); };
  context.program_path = [] { return platform::TryGetModulePath(); };
  context.staging = update::UpdateStagingContext::OfProcess();
  // The machine's certificate authorities, where OpenSSL keeps them below the machine's root: the
  // system's on a real machine; a test machine root holds the authorities its servers chain to.
  context.download.ca_bundle =
      context.paths.Root() / std::filesystem::path(X509_get_default_cert_file()).relative_path();
  context.launcher = platform::SystemElevatedLauncher();
  return context;
}

std::unique_ptr<UpdateJobs> MakeUpdateJobs(UpdateJobContext context) {
  return std::make_unique<UpdateJobsWithContext>(std::move(context));
}

}  // namespace kivovpn::client
