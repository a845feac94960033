#include "app/core/tray/app_exit.h"

#include <set>
#include <utility>

#include "app/bridges/window_bridge.h"
#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"

namespace kivovpn::app {
namespace {

// The controllers whose exit dialog is open, for the whole process.
std::set<const AppController*>& OpenExitDialogs() {
  static std::set<const AppController*> open;
  return open;
}

// Takes the controller out of the set however the request ends.
class OpenDialogMark {
 public:
  explicit OpenDialogMark(const AppController& controller) : controller_(controller) {}
  ~OpenDialogMark() { OpenExitDialogs().erase(&controller_); }
  OpenDialogMark(const OpenDialogMark&) = delete;
  OpenDialogMark& operator=(const OpenDialogMark&) = delete;

 private:
  const AppController& controller_;
};

}  // namespace

const char* ExitDialogBodyText(bool busy,
                               const std::optional<WindowsUpdateEnvironment>& environment) {
  if (busy) return kExitWaitText;
  if (environment && environment->installation_mode == WindowsInstallationMode::kPortable) {
    return kExitPortableText;
  }
  return kExitInstalledText;
}

ExitDialogHost::ExitDialogHost(AppController& controller, ChannelClient& channels,
                               TimerService& timers, QObject* parent)
    : QObject(parent), controller_(controller), channels_(channels), timers_(timers) {
  setObjectName(QStringLiteral("exitDialogHost"));
  // The dialog reads busy and the installation again at every notification.
  connect(&controller_, &AppController::changed, this, &ExitDialogHost::changed);
}

ExitDialogHost::~ExitDialogHost() {
  if (failure_timer_) timers_.Cancel(*failure_timer_);
  if (open_) {
    open_ = false;
    *answer_ = false;
    answered_.Complete();
  }
}

bool ExitDialogHost::busy() const { return controller_.IsBusyForExit(); }

QString ExitDialogHost::body() const {
  return QString::fromUtf8(ExitDialogBodyText(busy(), controller_.updates().environment()));
}

void ExitDialogHost::answer(bool quit) {
  if (!open_) return;
  open_ = false;
  *answer_ = quit;
  answered_.Complete();
  emit changed();
}

QCoro::Task<bool> ExitDialogHost::Ask() {
  if (open_) answer(false);
  // Copies: the host may be gone when the answer comes.
  const Completion answered;
  const auto answer = std::make_shared<bool>(false);
  answered_ = answered;
  answer_ = answer;
  open_ = true;
  emit changed();
  co_await answered.Wait();
  const bool quit = *answer;
  co_return quit;
}

void ExitDialogHost::ShowFailureMessage(QString text) {
  if (failure_timer_) timers_.Cancel(*failure_timer_);
  failure_message_ = std::move(text);
  failure_timer_ = timers_.SingleShot(kExitFailureMessageTime, [this] { HideFailureMessage(); });
  emit changed();
}

void ExitDialogHost::HideFailureMessage() noexcept {
  failure_timer_.reset();
  failure_message_.clear();
  emit changed();
}

bool ExitConfirmationRunning(const AppController& controller) {
  return OpenExitDialogs().contains(&controller);
}

QCoro::Task<> RequestAppExit(ExitDialogHost& host, AppController& controller) {
  if (!OpenExitDialogs().insert(&controller).second) co_return;
  const OpenDialogMark mark(controller);
  const QPointer<ExitDialogHost> mounted(&host);
  const bool quit = co_await host.Ask();
  // The answer resumes this on a later turn: the root (host) and the controller it outlives may
  // be gone by then, so the host is checked before the controller is read.
  if (!mounted || !quit) co_return;
  // A dialog closed while an operation runs quits nothing, whatever the button.
  if (controller.IsBusyForExit()) co_return;
  bool failed = false;
  try {
    const WindowBridge window(host.channels());
    co_await window.Quit();
  } catch (const ChannelError&) {
    failed = true;
  }
  if (failed && mounted) mounted->ShowFailureMessage(QString::fromUtf8(kExitFailedText));
}

}  // namespace kivovpn::app
