// The update channel's state and worker: calls are checked and queued on the UI thread, one job at
// a time runs on the worker, and its result is answered on the UI thread once the main window has
// been told. Busy from a job's acceptance until its result has been delivered.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "windows/runner/client/host/window_messages.h"
#include "windows/runner/client/update/update_environment.h"
#include "windows/runner/client/update/update_job.h"
#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/method_reply.h"

namespace kivovpn::client {

class UpdateChannelImpl {
 public:
  // Starts the worker; throws std::system_error when the thread cannot be started.
  UpdateChannelImpl(WindowMessageTarget& window, UpdateEnvironmentSources environment,
                    std::unique_ptr<UpdateJobs> jobs);
  // Stops first when Stop has not run.
  ~UpdateChannelImpl();
  UpdateChannelImpl(const UpdateChannelImpl&) = delete;
  UpdateChannelImpl& operator=(const UpdateChannelImpl&) = delete;

  // On the UI thread: answers at once (environment, not implemented, "invalid_argument",
  // "update_busy") or queues a job that takes over `reply`.
  void HandleCall(const codec::MethodCall& call, std::unique_ptr<codec::MethodReply> reply);

  // On the UI thread, on the completion notice: answers every finished job in order and clears
  // the busy flag when there was one.
  void DeliverResults();

  // On the UI thread, once: stops the worker (a running job ends or notices the stop flag), answers
  // every undelivered completion and queued job "update_cancelled", then releases the prepared
  // update.
  void Stop();

 private:
  void Run();
  UpdateCompletion RunJob(UpdateJob& job);

  WindowMessageTarget& window_;
  const UpdateEnvironmentSources environment_;
  const std::unique_ptr<UpdateJobs> jobs_;
  // Set once, under the lock; read without it by steps that can end early.
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<UpdateJob> queue_;
  std::deque<UpdateCompletion> completions_;
  bool busy_ = false;
  // Touched by the worker only, and by Stop once the worker has ended.
  std::unique_ptr<PreparedUpdate> prepared_;
  bool stopped_ = false;
  std::thread worker_;
};

}  // namespace kivovpn::client
