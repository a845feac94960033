// The desktop client's side of the "kivovpn/update" channel: the update environment at once, and
// one prepare, install or discard job at a time on a worker thread of its own, answered on the UI
// thread once the main window has been told that the job has finished.
#pragma once

#include <memory>
#include <string_view>

#include "windows/runner/client/update/update_environment.h"
#include "windows/runner/client/update/update_job.h"
#include "windows/runner/client/window_messages.h"
#include "windows/runner/engine/public/binary_messenger.h"

namespace kivovpn::client {

inline constexpr std::string_view kUpdateChannelName = "kivovpn/update";

class UpdateChannel {
 public:
  // Registers the call handler, then starts the worker. Throws std::system_error when the worker
  // or its stop event cannot be had; the handler is gone again by then. The messenger and the
  // window must outlive the channel. Every finished job posts kUpdateResultsMessage to `window`.
  UpdateChannel(engine::BinaryMessenger& messenger, WindowMessageTarget& window,
                UpdateEnvironmentSources environment, std::unique_ptr<UpdateJobs> jobs);
  // The teardown: removes the handler, stops the worker (a running job runs to its end unless it
  // watches the stop flag; an elevation prompt is ended), answers every unanswered call
  // "update_cancelled" and releases the prepared update.
  ~UpdateChannel();
  UpdateChannel(const UpdateChannel&) = delete;
  UpdateChannel& operator=(const UpdateChannel&) = delete;

  // On the UI thread, on kUpdateResultsMessage: answers the finished jobs in order.
  void DeliverResults();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivovpn::client
