/*
 * Runs the diagnostics store's channel calls on a worker thread, so file access stays off the UI
 * thread. HandleStoreCall checks a call and queues it as a job; the worker executes it under the
 * store mutex, puts a completion in a second queue and posts a window message; DeliverStoreResults
 * then answers on the UI thread. A generation number and an epoch mark which session a job belongs
 * to, and they are compared again at several points because either can move while a job waits.
 * Shutdown must join the worker before the remaining replies are answered.
 */
#include "windows/runner/client/diagnostics/diagnostics_store_channel.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "windows/runner/client/diagnostics/channel_arguments.h"
#include "windows/runner/client/diagnostics/file_store.h"
#include "windows/runner/client/diagnostics/pending_store_state.h"
#include "windows/runner/client/diagnostics/store_codes.h"
#include "windows/runner/client/diagnostics/store_mutex.h"
#include "windows/runner/client/diagnostics/store_rules.h"
#include "windows/runner/common/codec/method_reply.h"
#include "windows/runner/engine/public/method_channel.h"

namespace kivovpn::client {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;
using namespace diagnostics;

// Counts accepted calls that have not been answered yet, whether queued, running or completed.
// With four of them a further enqueue is refused as busy, while bindSession and clear still pass
// and can take the count above four.
constexpr uint32_t kMaxInFlight = 4;
// Limits only the scheduling of purges; channel calls are held back by kMaxInFlight instead.
constexpr size_t kMaxQueuedJobs = 8;
constexpr std::string_view kPurgeMethod = "purge";
constexpr std::string_view kStaleSession = "diagnostics_stale_session";

// One unit of work for the worker. It carries copies of everything the worker needs, so the worker
// has no reason to read the UI thread's account id. A job without a reply is an internal purge.
struct Job {
  std::string method;
  std::string account_id;
  std::string report_id;
  std::string terminal_code;
  int64_t generation = -1;
  uint64_t epoch = 0;
  // The method's one boolean, so its meaning changes with the method: purge_previous for
  // bindSession, revoke_consent for clear, enabled for setConsent, automatic for markAttempt and
  // paused_for_auth for updateReport.
  bool flag = false;
  int64_t next_attempt_at = 0;
  int64_t account_retry_after = 0;
  PendingReport report;
  std::unique_ptr<codec::MethodReply> reply;

  // Its first stage runs whatever session follows it.
  bool SessionExempt() const { return method == "clear" || (method == "bindSession" && flag); }
};

// The outcome of a job on its way back to the UI thread. An empty code means success; the
// generation and epoch travel along so that staleness can be judged once more at delivery.
struct StoreCompletion {
  TypedValue value;
  std::string code;
  std::unique_ptr<codec::MethodReply> reply;
  int64_t generation = -1;
  uint64_t epoch = 0;
  bool session_exempt = false;
};

// The output is written only after the id has passed validation.
bool ReadReportId(const TypedValueMap& arguments, std::string& report_id) {
  const TypedValue* value = FindArgument(arguments, "report_id");
  const std::string* text = value != nullptr ? value->AsString() : nullptr;
  if (text == nullptr || !IsValidReportId(*text)) return false;
  report_id = *text;
  return true;
}

// The per-method arguments of every method but bindSession; false for a failing one.
bool ReadJobArguments(const TypedValueMap& arguments, Job& job) {
  if (job.method == "readState" || job.method == "remove") {
    return job.method == "readState" || ReadReportId(arguments, job.report_id);
  }
  // A clear that doesn't mention revoke_consent revokes it, since the default is true.
  if (job.method == "clear") return ReadBoolArgument(arguments, "revoke_consent", job.flag, true);
  if (job.method == "setConsent") {
    int64_t notice = 0;
    // The notice version must be given and current even when the call switches consent off.
    return ReadBoolArgument(arguments, "enabled", job.flag, false) &&
           ReadIntArgument(arguments, "notice_version", notice, ArgumentPresence::kRequired) &&
           notice == kNoticeVersion;
  }
  if (job.method == "enqueue") {
    const TypedValue* body = FindArgument(arguments, "body");
    const std::vector<uint8_t>* bytes = body != nullptr ? body->AsByteArray() : nullptr;
    // An empty body is refused like one over the limit; a body of exactly kMaxReportBodyBytes
    // passes.
    if (!ReadReportId(arguments, job.report.report_id) || bytes == nullptr || bytes->empty() ||
        bytes->size() > kMaxReportBodyBytes) {
      return false;
    }
    job.report.body.assign(*bytes);
    return ReadIntArgument(arguments, "created_at", job.report.created_at,
                           ArgumentPresence::kRequired) &&
           ReadIntArgument(arguments, "expires_at", job.report.expires_at,
                           ArgumentPresence::kRequired) &&
           ReadBoolArgument(arguments, "manual", job.report.manual, true);
  }
  if (job.method == "markAttempt") {
    return ReadReportId(arguments, job.report_id) &&
           ReadBoolArgument(arguments, "automatic", job.flag, false);
  }
  if (job.method == "updateReport") {
    const TypedValue* code = FindArgument(arguments, "terminal_code");
    // Absent or null leaves the terminal code empty, whereas a present value must be a valid
    // string.
    if (code != nullptr && !code->IsNull()) {
      const std::string* text = code->AsString();
      if (text == nullptr || !IsValidTerminalCode(*text)) return false;
      job.terminal_code = *text;
    }
    return ReadReportId(arguments, job.report_id) &&
           ReadIntArgument(arguments, "next_attempt_at", job.next_attempt_at,
                           ArgumentPresence::kOptional) &&
           ReadIntArgument(arguments, "account_retry_after", job.account_retry_after,
                           ArgumentPresence::kOptional) &&
           ReadBoolArgument(arguments, "paused_for_auth", job.flag, false);
  }
  // Names not handled above also end here; IsKnownMethod turns them away afterwards.
  return true;
}

// The internal purge is missing from this list on purpose of the check: a channel call named
// "purge" gets NotImplemented and can't reach the worker.
bool IsKnownMethod(std::string_view method) {
  for (const std::string_view known : {"readState", "bindSession", "setConsent", "enqueue",
                                       "markAttempt", "updateReport", "remove", "clear"}) {
    if (method == known) return true;
  }
  return false;
}

}  // namespace

// Turns store codes into the channel's codes by prefix. For example "diagnostic_x" becomes
// "diagnostics_x", while a code that already starts with "diagnostics_" doesn't match the prefix,
// having an s where the underscore is expected, and passes unchanged.
std::string MapStoreErrorCode(std::string_view code) {
  if (code.starts_with("storage_")) return "diagnostics_storage_failed";
  if (code == kOperationCancelled) return std::string(kStaleSession);
  if (code.starts_with("diagnostic_")) {
    return "diagnostics_" + std::string(code.substr(std::string_view("diagnostic_").size()));
  }
  return std::string(code);
}

// The UI thread owns the channel, the account id and the session counters' writes; the worker
// reads the counters and owns the store. They meet through the atomics and the two queues.
class DiagnosticsStoreChannel::Impl {
 public:
  Impl(engine::BinaryMessenger& messenger, std::shared_ptr<WindowMessageTarget> window,
       DiagnosticsStoreEnvironment environment)
      : window_(std::move(window)),
        channel_(std::string(kDiagnosticsStoreChannelName), messenger),
        environment_(std::move(environment)),
        store_(environment_.paths, environment_.user) {
    channel_.SetMethodCallHandler(
        [this](const codec::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
          HandleStoreCall(call, std::move(result));
        });
    // Started in the constructor's body, when every member the worker uses has been initialized.
    worker_ = std::thread([this] { RunWorker(); });
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void HandleStoreCall(const codec::MethodCall& call, std::unique_ptr<codec::MethodReply> reply);
  void DeliverStoreResults();
  void SchedulePurge();
  void Shutdown();

 private:
  void Queue(Job job);
  void RunWorker();
  std::string Execute(Job& job, TypedValue& value);
  std::string ApplyMethod(Job& job, PendingStoreState& state, int64_t now, bool changed,
                          TypedValue& value);
  // Both numbers are needed: a bind changes generation and epoch, a clear only the epoch. An
  // enqueue queued at epoch 3 is thus outdated once a clear makes it 4, although its generation
  // still matches.
  bool IsJobCurrent(const Job& job) const {
    return !closing_ && job.generation == generation_ && job.epoch == epoch_;
  }
  int64_t CurrentUnixMs() const { return environment_.wall_clock.Now().time_since_epoch().count(); }

  const std::shared_ptr<WindowMessageTarget> window_;
  engine::MethodChannel channel_;
  const DiagnosticsStoreEnvironment environment_;
  const FileStore store_;
  std::atomic<bool> closing_{false};
  // Starts at -1, so a first bind with generation 0 is already greater, and no valid call matches
  // before it.
  std::atomic<int64_t> generation_{-1};
  std::atomic<uint64_t> epoch_{0};
  std::atomic<uint32_t> in_flight_{0};
  std::string account_id_;  // UI thread only
  // Guards the two queues; closing_ is also set under it so that the worker's wait can't miss the
  // change.
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::deque<StoreCompletion> completions_;
  std::thread worker_;
  bool shut_down_ = false;
};

void DiagnosticsStoreChannel::Impl::HandleStoreCall(const codec::MethodCall& call,
                                                    std::unique_ptr<codec::MethodReply> reply) {
  const TypedValueMap* arguments = call.arguments.AsMap();
  int64_t generation = 0;
  if (arguments == nullptr ||
      !ReadIntArgument(*arguments, "generation", generation, ArgumentPresence::kRequired) ||
      generation < 0) {
    reply->Error(kInvalidArgument, "");
    return;
  }
  const bool bind = call.method == "bindSession";
  // A bind must raise the generation, so repeating the current one is stale; other calls must
  // match it exactly. With generation 5 bound, only a bind from 6 upward or another call with 5
  // goes on.
  if (closing_ || (bind ? generation <= generation_ : generation != generation_)) {
    reply->Error(kStaleSession, "");
    return;
  }
  if (in_flight_ >= kMaxInFlight && !bind && call.method != "clear") {
    reply->Error("diagnostics_busy", "");
    return;
  }
  Job job;
  job.method = call.method;
  job.generation = generation;
  if (bind) {
    const TypedValue* account = FindArgument(*arguments, "account_id");
    if (account != nullptr && !account->IsNull()) {
      const std::string* text = account->AsString();
      if (text == nullptr || !IsValidStoreAccountId(*text)) {
        reply->Error(kInvalidArgument, "");
        return;
      }
      job.account_id = *text;
    }
    if (!ReadBoolArgument(*arguments, "purge_previous", job.flag, false)) {
      reply->Error(kInvalidArgument, "");
      return;
    }
    // The session changes only after all of the bind's arguments were accepted, so a malformed
    // bind leaves the current session in place.
    account_id_ = job.account_id;
    generation_ = generation;
    job.epoch = ++epoch_;
  } else {
    // A session bound without an account accepts no store calls, not even a clear.
    if (account_id_.empty()) {
      reply->Error(kStaleSession, "");
      return;
    }
    job.account_id = account_id_;
    // Checked before the epoch is raised, so a clear with bad arguments doesn't cancel the work
    // queued before it.
    if (!ReadJobArguments(*arguments, job)) {
      reply->Error(kInvalidArgument, "");
      return;
    }
    // A clear starts a new epoch: everything queued before it no longer applies.
    job.epoch = call.method == "clear" ? ++epoch_ : epoch_.load();
    if (!IsKnownMethod(call.method)) {
      reply->NotImplemented();
      return;
    }
  }
  job.reply = std::move(reply);
  // Counted after the last refusal, so each increment belongs to a job that will produce one
  // completion.
  ++in_flight_;
  Queue(std::move(job));
}

void DiagnosticsStoreChannel::Impl::Queue(Job job) {
  {
    const std::lock_guard lock(lock_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void DiagnosticsStoreChannel::Impl::DeliverStoreResults() {
  std::deque<StoreCompletion> ready;
  {
    const std::lock_guard lock(lock_);
    // Taking the whole queue at once lets the replies run without the lock, so the worker isn't
    // held up by them.
    ready.swap(completions_);
  }
  for (StoreCompletion& completion : ready) {
    --in_flight_;
    std::string code = std::move(completion.code);
    // The session may have moved on after the worker finished. An ordinary result is then replaced
    // by a cancellation, but a session-exempt job keeps its own outcome.
    if (!completion.session_exempt &&
        (completion.generation != generation_ || completion.epoch != epoch_)) {
      code = kOperationCancelled;
    }
    if (code.empty()) {
      completion.reply->Success(std::move(completion.value));
    } else {
      // The caller gets the mapped code, and the store's own code as "reason" in the details.
      completion.reply->Error(MapStoreErrorCode(code), "",
                              TypedValue(TypedValueMap{{"reason", code}}));
    }
  }
}

void DiagnosticsStoreChannel::Impl::SchedulePurge() {
  if (closing_) return;
  {
    const std::lock_guard lock(lock_);
    // Dropping the purge loses little: the worker also purges when idle, and jobs that read the
    // state expire old entries themselves.
    if (jobs_.size() >= kMaxQueuedJobs) return;
    Job purge;
    purge.method = kPurgeMethod;
    jobs_.push_back(std::move(purge));
  }
  wake_.notify_one();
}

void DiagnosticsStoreChannel::Impl::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // Removed first, so no new call can be queued while the worker is being stopped.
  channel_.SetMethodCallHandler({});
  {
    const std::lock_guard lock(lock_);
    closing_ = true;
    // Makes waiting jobs outdated as well. Ordinary ones end as cancelled without touching the
    // store, while session-exempt ones still run their first stage.
    ++epoch_;
  }
  wake_.notify_all();
  // The worker empties the job queue before it returns, so after the join the completions hold
  // every reply still owed.
  if (worker_.joinable()) worker_.join();
  std::deque<StoreCompletion> unanswered;
  {
    const std::lock_guard lock(lock_);
    unanswered.swap(completions_);
  }
  for (StoreCompletion& completion : unanswered) completion.reply->Error(kStaleSession, "");
  in_flight_ = 0;
}

void DiagnosticsStoreChannel::Impl::RunWorker() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(lock_);
      // False only when the interval passed with nothing queued and no shutdown; that case becomes
      // a purge below.
      const bool woken = wake_.wait_for(lock, environment_.idle_purge_interval,
                                        [this] { return closing_.load() || !jobs_.empty(); });
      // The queue is drained also while closing, so every accepted call gets its completion.
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      } else if (closing_) {
        return;
      } else if (!woken) {
        job.method = kPurgeMethod;
      }
    }
    const bool session_exempt = job.SessionExempt();
    TypedValue value;
    std::string code;
    // The reply stays in the job while Execute runs, so a call whose execution throws is still
    // answered, with a storage error.
    try {
      code = Execute(job, value);
    } catch (...) {
      code = kStorageIoError;
      value = TypedValue();
    }
    if (!job.reply) continue;  // an internal purge answers nobody
    {
      const std::lock_guard lock(lock_);
      completions_.push_back(StoreCompletion{.value = std::move(value),
                                             .code = std::move(code),
                                             .reply = std::move(job.reply),
                                             .generation = job.generation,
                                             .epoch = job.epoch,
                                             .session_exempt = session_exempt});
    }
    // Posted after the completion is in the queue, so whoever handles the message finds it there.
    window_->Post(kStoreResultsMessage);
  }
}

std::string DiagnosticsStoreChannel::Impl::Execute(Job& job, TypedValue& value) {
  const bool purge = job.method == kPurgeMethod;
  const bool session_exempt = job.SessionExempt();
  // A cheap first check that spares outdated jobs the wait for the mutex.
  if (!purge && !session_exempt && !IsJobCurrent(job)) return std::string(kOperationCancelled);
  StoreMutex mutex(environment_.paths, environment_.user.uid(), environment_.clock,
                   environment_.sleeper);
  if (!mutex.Acquire()) return std::string(kStorageAccessDenied);
  // Read after the mutex was acquired, so time spent waiting for it counts towards expiry.
  const int64_t now = CurrentUnixMs();
  if (purge) return store_.PurgeExpired(now);

  PendingStoreState state;
  if (std::string read = store_.Read(state); !read.empty()) {
    // The session-exempt calls are how a damaged file is got rid of.
    if (session_exempt && (read == kStorageCorrupt || read == kStorageDecryptionFailed)) {
      // The file is removed instead of edited and the job ends here, so a bind or clear on this
      // path reports the deletion's outcome.
      return store_.Delete();
    }
    return read;
  }
  // Remembers whether expiry altered the state, so that even a readState saves the result.
  const bool changed = PurgeStoreState(state, now);
  if (session_exempt) {
    const bool first_stage = job.method == "clear" ? ClearReports(state, job.account_id, job.flag)
                                                   : PurgePreviousSession(state);
    if (first_stage) {
      // The condition is always true because this removal must be saved even if a newer session
      // has begun. Say a bind with generation 5 and purge_previous waits while 6 is bound: its
      // purge is still written, then the check below cancels the rest.
      if (std::string written = store_.Write(state, [] { return true; }); !written.empty()) {
        return written;
      }
    }
  }
  if (!IsJobCurrent(job)) return std::string(kOperationCancelled);
  return ApplyMethod(job, state, now, changed, value);
}

// Second stage, for jobs that are still current: applies the rule for the method and saves the
// state if needed. A clear has no branch of its own because its reports were handled in the first
// stage.
std::string DiagnosticsStoreChannel::Impl::ApplyMethod(Job& job, PendingStoreState& state,
                                                       int64_t now, bool changed,
                                                       TypedValue& value) {
  RuleResult result;
  if (job.method == "bindSession") {
    result = BindSession(state, job.account_id, now, changed);
  } else {
    if (std::string bound = BindStoreAccount(state, job.account_id, now); !bound.empty()) {
      return bound;
    }
    result.write = changed;
    if (job.method == "setConsent") {
      SetConsent(state, job.flag);
      result.write = true;
    } else if (job.method == "remove") {
      RemoveReport(state, job.report_id);
      result.write = true;
    } else if (job.method == "enqueue") {
      // If this or one of the next two rules refuses, the write flag keeps the expiry's value:
      // expired entries are still saved away and the refusal is returned afterwards.
      result.code = EnqueueReport(state, job.report, now);
    } else if (job.method == "markAttempt") {
      result.code = MarkReportAttempt(state, job.report_id, job.flag, now);
    } else if (job.method == "updateReport") {
      result.code = ApplyReportUpdate(state, job.report_id, job.next_attempt_at, job.flag,
                                      job.terminal_code, job.account_retry_after);
    }
    if (result.code.empty() &&
        (job.method == "enqueue" || job.method == "markAttempt" || job.method == "updateReport")) {
      result.write = true;
    }
  }
  if (result.write) {
    // The store gets the currency check as a callback, so a session change during the write can be
    // noticed there too.
    if (std::string written = store_.Write(state, [this, &job] { return IsJobCurrent(job); });
        !written.empty()) {
      return written;
    }
  }
  // Built after a needed write has succeeded, so the caller isn't shown a state that failed to be
  // saved.
  if (job.method == "readState" && result.code.empty()) value = BuildStoreStateReply(state);
  return result.code;
}

DiagnosticsStoreChannel::DiagnosticsStoreChannel(engine::BinaryMessenger& messenger,
                                                 std::shared_ptr<WindowMessageTarget> window,
                                                 DiagnosticsStoreEnvironment environment)
    : impl_(std::make_unique<Impl>(messenger, std::move(window), std::move(environment))) {
  // Queues an expiry run at startup, before any session is bound.
  impl_->SchedulePurge();
}

// Reset may have been called earlier; Shutdown then returns at once because of shut_down_.
DiagnosticsStoreChannel::~DiagnosticsStoreChannel() { Reset(); }

void DiagnosticsStoreChannel::DeliverResults() { impl_->DeliverStoreResults(); }

void DiagnosticsStoreChannel::SchedulePurge() { impl_->SchedulePurge(); }

void DiagnosticsStoreChannel::Reset() { impl_->Shutdown(); }

// Supplies the real environment: system paths, this process's account, and the system clocks and
// sleeper.
std::unique_ptr<DiagnosticsStoreChannelHook> CreateDiagnosticsStoreChannel(
    engine::Engine& engine, std::shared_ptr<WindowMessageTarget> window) {
  return std::make_unique<DiagnosticsStoreChannel>(
      engine.messenger(), std::move(window),
      DiagnosticsStoreEnvironment{.paths = platform::SystemPaths::FromEnvironment(),
                                  .user = platform::CallerToken::OfProcess(),
                                  .wall_clock = native_diagnostics::SystemUtcClock(),
                                  .clock = platform::SystemClock(),
                                  .sleeper = platform::SystemSleeper()});
}

}  // namespace kivovpn::client
