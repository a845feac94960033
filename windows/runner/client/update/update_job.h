// One accepted call of the update channel on its way through the worker, the record of its end,
// and the seam through which the worker runs the preparing and installing of a package.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "windows/runner/common/codec/method_reply.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/common/update/update_failure.h"
#include "windows/runner/platform/core/wait_handle.h"

namespace kivovpn::client {

enum class UpdateMethod { kPrepare, kInstall, kDiscard };

struct UpdateJob {
  UpdateMethod method = UpdateMethod::kPrepare;
  // "download_url" of a prepare, "token" of an install or discard.
  std::string first_argument;
  // Of a prepare only; empty for the token methods. package is "installer" or "portable".
  std::string sha256;
  std::string version;
  std::string package;
  // The pending result of the channel call, answered exactly once, on the UI thread.
  std::unique_ptr<codec::MethodReply> reply;
};

struct UpdateCompletion {
  std::unique_ptr<codec::MethodReply> reply;
  update::UpdateFailure failure;
  codec::TypedValue value;  // null unless the job returns something
};

// The one package a successful prepare leaves behind, until it is discarded, installed, replaced
// or the channel ends. Destroying it releases it: its files are closed and deleted.
class PreparedUpdate {
 public:
  virtual ~PreparedUpdate() = default;
  // 32 lowercase hexadecimal digits.
  virtual std::string_view token() const = 0;
};

struct UpdateJobResult {
  update::UpdateFailure failure;
  codec::TypedValue value;
};

// The jobs that need the network, the staging folder and the update applier. Called only on the
// worker thread, one at a time; `prepared` is the channel's prepared update, theirs to replace or
// release. Long steps end early once `stopping` is set; the elevation prompt of an install, a
// wait in the system, ends once `stop` (signalled with the flag; may be invalid) is.
class UpdateJobs {
 public:
  virtual ~UpdateJobs() = default;
  // Success value: the new prepared update's token.
  virtual UpdateJobResult Prepare(const UpdateJob& job, std::unique_ptr<PreparedUpdate>& prepared,
                                  const std::atomic<bool>& stopping) = 0;
  virtual UpdateJobResult Install(const UpdateJob& job, std::unique_ptr<PreparedUpdate>& prepared,
                                  const std::atomic<bool>& stopping, platform::WaitHandle stop) = 0;
};

}  // namespace kivovpn::client
