#include "windows/runner/client/update/update_channel.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "windows/runner/client/update/update_call_arguments.h"
#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/method_reply.h"
#include "windows/runner/common/update/update_failure_details.h"
#include "windows/runner/engine/public/method_channel.h"
#include "windows/runner/platform/core/manual_reset_event.h"

namespace kivovpn::client {
namespace {

void AnswerCancelled(codec::MethodReply& reply) { reply.Error("update_cancelled", ""); }

}  // namespace

// Two threads share it: the UI thread (calls, delivery, construction, teardown) and the worker.
class UpdateChannel::Impl {
 public:
  Impl(engine::BinaryMessenger& messenger, WindowMessageTarget& window,
       UpdateEnvironmentSources environment, std::unique_ptr<UpdateJobs> jobs)
      : window_(window),
        channel_(std::string(kUpdateChannelName), messenger),
        environment_(std::move(environment)),
        jobs_(std::move(jobs)) {
    channel_.SetMethodCallHandler(
        [this](const codec::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
          HandleCall(call, std::move(result));
        });
    // Should this throw, the channel member is destroyed with the handler it holds.
    if (!stop_) {
      throw std::system_error(std::make_error_code(std::errc::too_many_files_open),
                              "the update channel's stop event");
    }
    worker_ = std::thread([this] { Run(); });
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void HandleCall(const codec::MethodCall& call, std::unique_ptr<codec::MethodReply> reply);
  void DeliverResults();
  void Stop();

 private:
  void Run();
  UpdateCompletion RunJob(UpdateJob& job);

  WindowMessageTarget& window_;
  engine::MethodChannel channel_;
  const UpdateEnvironmentSources environment_;
  const std::unique_ptr<UpdateJobs> jobs_;
  // Set once, under the lock, so a worker about to wait cannot miss it; read without the lock by
  // the steps that can end early.
  std::atomic<bool> stopping_{false};
  // Set with the flag, for the waits in the system that cannot poll it (the elevation prompt).
  const std::unique_ptr<platform::ManualResetEvent> stop_ = platform::ManualResetEvent::Create();
  // Guards the two queues and the busy flag.
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<UpdateJob> queue_;
  std::deque<UpdateCompletion> completions_;
  // From a job's acceptance until its result has been delivered on the UI thread.
  bool busy_ = false;
  // Touched by the worker only, and by Stop once the worker has ended.
  std::unique_ptr<PreparedUpdate> prepared_;
  std::thread worker_;
};

void UpdateChannel::Impl::HandleCall(const codec::MethodCall& call,
                                     std::unique_ptr<codec::MethodReply> reply) {
  if (call.method == "getEnvironment") {
    // Neither the lock nor the busy rule: the environment is asked for also while a job runs.
    if (auto environment = BuildUpdateEnvironment(environment_)) {
      reply->Success(codec::TypedValue(std::move(*environment)));
    } else {
      reply->Error("update_environment_unavailable", "");
    }
    return;
  }
  const std::optional<UpdateMethod> method = UpdateMethodNamed(call.method);
  if (!method) {
    reply->NotImplemented();
    return;
  }
  // The arguments come before the busy rule, so a malformed call is told so also while busy.
  UpdateJob job;
  if (!ReadUpdateJobArguments(*method, call.arguments, job)) {
    reply->Error("invalid_argument", "");
    return;
  }
  {
    std::unique_lock lock(lock_);
    if (!busy_ && !stopping_) {
      busy_ = true;
      job.reply = std::move(reply);
      queue_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  reply->Error("update_busy", "");
}

void UpdateChannel::Impl::DeliverResults() {
  std::deque<UpdateCompletion> ready;
  {
    const std::lock_guard lock(lock_);
    ready.swap(completions_);
    if (!ready.empty()) busy_ = false;
  }
  for (UpdateCompletion& completion : ready) {
    if (completion.failure.ok()) {
      completion.reply->Success(std::move(completion.value));
    } else {
      completion.reply->Error(completion.failure.code, "",
                              codec::TypedValue(update::UpdateFailureDetails(completion.failure)));
    }
  }
}

void UpdateChannel::Impl::Stop() {
  channel_.SetMethodCallHandler({});
  {
    const std::lock_guard lock(lock_);
    stopping_ = true;
  }
  stop_->Set();
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  std::deque<UpdateCompletion> undelivered;
  std::deque<UpdateJob> queued;
  {
    const std::lock_guard lock(lock_);
    undelivered.swap(completions_);
    queued.swap(queue_);
  }
  for (UpdateCompletion& completion : undelivered) AnswerCancelled(*completion.reply);
  for (UpdateJob& job : queued) AnswerCancelled(*job.reply);
  prepared_.reset();
}

void UpdateChannel::Impl::Run() {
  for (;;) {
    UpdateJob job;
    {
      std::unique_lock lock(lock_);
      wake_.wait(lock, [this] { return stopping_.load() || !queue_.empty(); });
      // Jobs still queued are answered by Stop, on the UI thread.
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    UpdateCompletion completion = RunJob(job);
    {
      const std::lock_guard lock(lock_);
      completions_.push_back(std::move(completion));
    }
    window_.Post(kUpdateResultsMessage);
  }
}

UpdateCompletion UpdateChannel::Impl::RunJob(UpdateJob& job) {
  UpdateCompletion completion;
  try {
    switch (job.method) {
      case UpdateMethod::kPrepare: {
        UpdateJobResult result = jobs_->Prepare(job, prepared_, stopping_);
        completion.failure = std::move(result.failure);
        completion.value = std::move(result.value);
        break;
      }
      case UpdateMethod::kInstall: {
        UpdateJobResult result = jobs_->Install(job, prepared_, stopping_, stop_->Handle());
        completion.failure = std::move(result.failure);
        completion.value = std::move(result.value);
        break;
      }
      case UpdateMethod::kDiscard:
        // Byte for byte; another token leaves the prepared update in place and still succeeds.
        if (prepared_ && prepared_->token() == job.first_argument) prepared_.reset();
        break;
    }
  } catch (...) {
    // An exception ends the job, never the worker.
    if (job.method == UpdateMethod::kPrepare) {
      completion.failure.Set("update_prepare_failed", "prepare_exception");
    } else {
      completion.failure.Set("update_install_failed", "install_exception");
    }
    completion.value = codec::TypedValue();
  }
  completion.reply = std::move(job.reply);
  return completion;
}

UpdateChannel::UpdateChannel(engine::BinaryMessenger& messenger, WindowMessageTarget& window,
                             UpdateEnvironmentSources environment, std::unique_ptr<UpdateJobs> jobs)
    : impl_(std::make_unique<Impl>(messenger, window, std::move(environment), std::move(jobs))) {}

UpdateChannel::~UpdateChannel() { impl_->Stop(); }

void UpdateChannel::DeliverResults() { impl_->DeliverResults(); }

}  // namespace kivovpn::client
