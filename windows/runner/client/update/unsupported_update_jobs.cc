/*
 * Refuses both update jobs on the spot: whatever the job holds, the answer is the failure
 * "update_unsupported" at stage "environment", and neither the prepared update nor the stop flag
 * is touched. A discard never arrives here, because the channel handles it itself.
 */
#include "windows/runner/client/update/update_job.h"

namespace kivovpn::client {
namespace {

class UnsupportedUpdateJobs final : public UpdateJobs {
 public:
  UpdateJobResult Prepare(const UpdateJob&, std::unique_ptr<PreparedUpdate>&,
                          const std::atomic<bool>&) override {
    return Unsupported();
  }
  UpdateJobResult Install(const UpdateJob&, std::unique_ptr<PreparedUpdate>&,
                          const std::atomic<bool>&) override {
    return Unsupported();
  }

 private:
  static UpdateJobResult Unsupported() {
    UpdateJobResult result;
    result.failure.Set("update_unsupported", "environment");
    return result;
  }
};

}  // namespace

std::unique_ptr<UpdateJobs> MakeUnsupportedUpdateJobs() {
  return std::make_unique<UnsupportedUpdateJobs>();
}

}  // namespace kivovpn::client
