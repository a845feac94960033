/*
 * Builds, drives and takes down the queue's test world, with the test thread turning the Qt loop
 * whenever it waits for a task. SignIn fetches a token, Bind hands it to the controller, and
 * Deliver runs a pass to its end; Advance moves the virtual time first and then does the same.
 * ReadStore and EditStore go past the controller straight to the store file, under the store's
 * mutex.
 */
#include "app/diagnostics/queue/testing/queue_test_rig.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "app/runtime/testing/loop_turns.h"
#include "windows/runner/client/diagnostics/file_store.h"
#include "windows/runner/client/diagnostics/store_mutex.h"
#include "windows/runner/platform/core/clock.h"

namespace kivovpn::app::testing {

// The main window as the store's worker reaches it: each post becomes a delivery on the Qt loop,
// as kStoreResultsMessage is handled there.
class QueueTestRig::LoopWindow final : public client::WindowMessageTarget {
 public:
  // Held apart from the window and shared with each queued delivery, so a delivery that runs late
  // still has a target to look at, with a null channel once the rig has detached it.
  struct Target {
    client::DiagnosticsStoreChannel* channel = nullptr;  // touched on the main thread only
  };

  // May run on the store's worker, so it only copies the shared pointer and queues; the channel
  // itself is read when the delivery runs on the Qt loop.
  bool Post(uint32_t) override {
    const std::shared_ptr<Target> target = target_;
    return QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [target] {
          if (target->channel != nullptr) target->channel->DeliverResults();
        },
        Qt::QueuedConnection);
  }
  void Attach(client::DiagnosticsStoreChannel* channel) { target_->channel = channel; }

 private:
  std::shared_ptr<Target> target_ = std::make_shared<Target>();
};

// The store's wall clock is the module's: one virtual time for both sides.
class QueueTestRig::VirtualUtcClock final : public native_diagnostics::UtcClock {
 public:
  explicit VirtualUtcClock(const VirtualClock& clock) : clock_(clock) {}
  // Rounds microseconds down to whole milliseconds: 1,234,567 µs reads as 1,234 ms.
  native_diagnostics::UtcTime Now() const override {
    return std::chrono::floor<std::chrono::milliseconds>(
        UtcInstant(std::chrono::microseconds(clock_.UtcMicroseconds())));
  }

 private:
  // Not owned; the rig declares its clock before this object, so the clock is destroyed after it.
  const VirtualClock& clock_;
};

QueueTestRig::QueueTestRig() {
  // Comes first because the window posts its deliveries to the application instance.
  RequireCoreApplication();
  if (!root_.MakeUserHome(kStoreUid)) throw std::runtime_error("no test home");
  std::filesystem::create_directories(root_.paths().SessionRun(0).parent_path());
  window_ = std::make_shared<LoopWindow>();
  store_clock_ = std::make_unique<VirtualUtcClock>(clock_);
  // Only the wall clock is virtual. The channel's other clock and its sleeper are the system's, so
  // waits on those take real time and Advance does not shorten them.
  store_channel_ = std::make_unique<client::DiagnosticsStoreChannel>(
      pair_.host(), window_,
      client::DiagnosticsStoreEnvironment{.paths = root_.paths(),
                                          .user = platform::CallerToken::FromUid(kStoreUid),
                                          .wall_clock = *store_clock_,
                                          .clock = platform::SystemClock(),
                                          .sleeper = platform::SystemSleeper()});
  window_->Attach(store_channel_.get());
  // SignIn picks between these two passwords by email, so a change here must be made there too.
  service().State().AddAccount({kEmail, "correct horse", "Ada"});
  service().State().AddAccount({kOtherEmail, "battery staple", "Bob"});
  local_.Start();
  client_ = std::make_unique<ApiClient>(local_.ByName(), channels_, timers_, clock_);
  // The snapshot lambda looks up the provider at each call, so one set after construction is the
  // one used.
  controller_ = std::make_unique<DiagnosticsController>(DiagnosticsController::Services{
      .client = *client_,
      .channels = channels_,
      .clock = clock_,
      .timers = timers_,
      .random = random_,
      .snapshot_provider = [this] { return snapshot_provider_(); }});
}

QueueTestRig::~QueueTestRig() {
  // A send still held by the service ends with the service's stop; the tasks then run out.
  local_.service().Stop();
  // The condition never holds, so this turns the loop for the full 50 ms and gives stopped sends
  // time to finish.
  TurnLoopUntil([] { return false; }, std::chrono::milliseconds(50));
  SettleLoop();
  // The controller goes before the client it holds a reference to.
  controller_.reset();
  client_.reset();
  // Detached before the channel is destroyed: a delivery still queued then finds null instead of a
  // dead channel when the last SettleLoop runs it.
  window_->Attach(nullptr);
  store_channel_.reset();
  SettleLoop();
}

platform::SecretBytes QueueTestRig::SignIn(const std::string& email) {
  const std::string password = email == kEmail ? "correct horse" : "battery staple";
  return RunTask(client_->Login(email, platform::SecretBytes(password.begin(), password.end())))
      .access_token;
}

void QueueTestRig::Bind(const std::string& account_id, std::optional<platform::SecretBytes> token,
                        bool purge_previous) {
  DiagnosticTokenProvider provider =
      [token]() -> QCoro::Task<std::optional<platform::SecretBytes>> {
    // Captures are const in this lambda, so a local copy is handed out and the provider can yield
    // the same token at every call.
    std::optional<platform::SecretBytes> copy = token;
    co_return copy;
  };
  const Completion binding = controller_->SessionChanged(account_id, provider, purge_previous);
  RunTask(binding.Wait());
  Deliver();
}

void QueueTestRig::Deliver() {
  const Completion pass = controller_->ResumePending();
  RunTask(pass.Wait());
}

void QueueTestRig::Advance(std::chrono::milliseconds by) {
  // Due timers fire first and may start a pass; Deliver then joins it, or starts one even when no
  // timer was due. A report that stays unsent after Advance was therefore held by a rule, not by a
  // missing pass.
  timers_.Advance(by);
  Deliver();
}

client::diagnostics::PendingStoreState QueueTestRig::ReadStore() {
  client::diagnostics::StoreMutex mutex(root_.paths(), kStoreUid, platform::SystemClock(),
                                        platform::SystemSleeper());
  if (!mutex.Acquire()) throw std::runtime_error("store mutex");
  client::diagnostics::PendingStoreState state;
  const client::diagnostics::FileStore store(root_.paths(),
                                             platform::CallerToken::FromUid(kStoreUid));
  // Read answers with an empty string on success and an error text otherwise.
  if (const std::string read = store.Read(state); !read.empty()) throw std::runtime_error(read);
  return state;
}

void QueueTestRig::EditStore(
    const std::function<void(client::diagnostics::PendingStoreState&)>& edit) {
  // Held over the read, the edit and the write, so no other holder of the mutex can change the
  // file in between and have its change overwritten. If the edit throws, nothing is written.
  client::diagnostics::StoreMutex mutex(root_.paths(), kStoreUid, platform::SystemClock(),
                                        platform::SystemSleeper());
  if (!mutex.Acquire()) throw std::runtime_error("store mutex");
  client::diagnostics::PendingStoreState state;
  const client::diagnostics::FileStore store(root_.paths(),
                                             platform::CallerToken::FromUid(kStoreUid));
  if (const std::string read = store.Read(state); !read.empty()) throw std::runtime_error(read);
  edit(state);
  if (const std::string written = store.Write(state, [] { return true; }); !written.empty()) {
    throw std::runtime_error(written);
  }
}

int64_t QueueTestRig::NowMs() const { return clock_.UtcMicroseconds() / 1000; }

// The date is fixed, so seconds must stay from 0 to 86,399: 3,725 gives 01:02:05.
std::string QueueTestRig::CreatedText(int64_t seconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "2026-01-01T%02d:%02d:%02d.000Z",
                static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60));
  return text;
}

}  // namespace kivovpn::app::testing
