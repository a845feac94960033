/*
 * Keeps the tray icon's menu, tool tip and notifications in step with the AppController, and turns
 * tray events into actions on the controller and window. Initialize sets the icon first, then the
 * menu, and finally tells the window whether a tray exists. Later changes go through
 * RefreshMenuSafely, which queues updates so that they reach the plug-in one at a time. Work that
 * was suspended compares generation_ with the value it started from and stops when Dispose,
 * MarkLost or RestoreTray has moved it on.
 */
#include "app/core/tray/tray_controller.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocale>
#include <QStringList>
#include <exception>
#include <optional>
#include <utility>

#include "app/core/app_controller.h"
#include "app/core/controller_traces.h"
#include "app/core/tray/vpn_notification.h"
#include "app/runtime/detach.h"
#include "app/texts/app_strings.h"

namespace kivovpn::app {
namespace {

constexpr char kTraceArea[] = "tray";

QCoro::Task<> Nothing() { co_return; }

// Looked up beside the executable, so the working directory does not matter.
std::string IconPath() {
  return QDir(QCoreApplication::applicationDirPath())
      .filePath(QString::fromLatin1(kTrayIconFileName))
      .toStdString();
}

// Empty when nothing is connected or the id is not in the current list; the notification then uses
// its sentence without a name.
std::optional<std::string> LocationName(const AppController& controller) {
  const std::optional<std::string>& id = controller.connected_location_id();
  if (!id) return std::nullopt;
  for (const Location& location : controller.locations()) {
    if (location.id == *id) return location.display_name;
  }
  return std::nullopt;
}

}  // namespace

// value(0) gives an empty string when the list is empty, where plain indexing would be out of
// range.
QString ReadTrayUiLanguage() { return QLocale().uiLanguages().value(0); }

TrayController::TrayController(AppController& controller, ChannelClient& channels,
                               std::function<void()> exit_request, QObject* parent,
                               PlatformLocale::Reader read_platform_locale)
    : QObject(parent),
      controller_(controller),
      bridge_(channels),
      window_(channels),
      exit_request_(std::move(exit_request)),
      read_platform_locale_(std::move(read_platform_locale)) {
  // The chain starts completed, so the first menu update has nothing to wait for.
  menu_chain_.Complete();
}

TrayController::~TrayController() = default;

QCoro::Task<> TrayController::Initialize() {
  // Ends an earlier run first, so that calling Initialize twice does not connect the signal twice.
  // The generation is read after this because Dispose raises it.
  Dispose();
  const int64_t generation = generation_;
  attached_ = true;
  connect(&controller_, &AppController::changed, this, &TrayController::OnControllerChanged);
  platform_locale_ = std::make_unique<PlatformLocale>(
      *QCoreApplication::instance(), [this] { OnPlatformLocaleChanged(); }, read_platform_locale_);
  bridge_.StartListener([this, alive = std::weak_ptr<int>(alive_)](TrayEvent event) {
    // The handler outlives nothing: a late event after the tray went does nothing.
    return alive.expired() ? Nothing() : HandleTrayEvent(event);
  });
  // The starting point for comparisons: a VPN already connected at this moment is not announced as
  // a change.
  last_status_ = controller_.vpn_status();

  // co_await is not allowed inside a catch block, so the failure is kept and dealt with after it.
  std::exception_ptr failure;
  try {
    co_await bridge_.SetIcon(IconPath());
    // Dispose or a lost icon may have come in during the wait; this run must then leave the state
    // alone and tell the window nothing.
    if (generation_ != generation) co_return;
    co_await bridge_.SetToolTip(kTrayInitialToolTip);
    if (generation_ != generation) co_return;
    // Must precede RefreshMenu, which returns at once while the tray is unavailable.
    available_ = true;
    co_await RefreshMenu();
    if (generation_ != generation || !available_) co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    co_await TellTrayAvailable(true);
    co_return;
  }
  if (generation_ != generation) co_return;
  FailureTrace(kTraceArea, "initialize", failure, std::nullopt);
  MarkLost();
  co_await TellTrayAvailable(false);
}

void TrayController::Dispose() {
  // Raised even when nothing is attached, so suspended work is dropped in either case. A second
  // call does no more than this.
  ++generation_;
  available_ = false;
  if (!attached_) return;
  attached_ = false;
  disconnect(&controller_, &AppController::changed, this, &TrayController::OnControllerChanged);
  platform_locale_.reset();
  bridge_.StopListener();
}

void TrayController::OnControllerChanged() {
  // A failure to notify must not keep the menu from being refreshed.
  try {
    NotifyForImportantStatusChange();
  } catch (...) {
    FailureTrace(kTraceArea, "notify", std::current_exception(), std::nullopt);
  }
  Detach(kTraceArea, RefreshMenuSafely());
}

void TrayController::NotifyForImportantStatusChange() {
  const VpnStatus previous = last_status_;
  const VpnStatus current = controller_.vpn_status();
  // Recorded before the early returns, so a change seen while the tray is unavailable is not
  // announced later. If connecting turns to connected during that time, the next signal compares
  // connected with connected and stays silent.
  last_status_ = current;
  if (!available_ || controller_.runtimeVerificationPending()) return;
  const std::optional<VpnNotificationEvent> event = VpnNotificationEventFor(
      current, controller_.windowsNotifications(), controller_.initialized(), previous);
  if (!event) return;
  VpnNotificationText text = VpnNotificationTextFor(
      *event, AppStrings::ForLanguage(DisplayLanguage()), LocationName(controller_));
  PhaseTrace(kTraceArea, "notify", "notification", std::string(VpnNotificationEventName(*event)));
  Detach(kTraceArea, ShowNotification(std::move(text.title), std::move(text.body)));
}

void TrayController::OnPlatformLocaleChanged() {
  // A language chosen in the settings does not depend on the desktop's, so the menu would come out
  // the same.
  if (controller_.language() != AppLanguage::kSystem) return;
  Detach(kTraceArea, RefreshMenuSafely());
}

// The form for detached callers: a failed refresh counts as losing the tray, and nothing is thrown
// for the failed update.
QCoro::Task<> TrayController::RefreshMenuSafely() {
  const int64_t generation = generation_;
  std::exception_ptr failure;
  try {
    co_await RefreshMenu();
  } catch (...) {
    failure = std::current_exception();
  }
  // A failure from an older generation is not reported. If two refreshes start at generation 5 and
  // the first fails, MarkLost moves it to 6 and the second leaves quietly.
  if (!failure || generation_ != generation) co_return;
  FailureTrace(kTraceArea, "menu", failure, std::nullopt);
  MarkLost();
  co_await TellTrayAvailable(false);
}

QCoro::Task<> TrayController::RefreshMenu() {
  if (!available_) co_return;
  // Updates run one after the other; each yields its own outcome, a failed one does not hold up
  // the next.
  const Completion previous = menu_chain_;
  const Completion done;
  menu_chain_ = done;
  Detach(kTraceArea, RunMenuUpdate(generation_, previous, done));
  co_await done.Wait();
}

QCoro::Task<> TrayController::RunMenuUpdate(int64_t generation, Completion previous,
                                            Completion done) {
  // The controller may be destroyed during the wait, so this local is checked before any member is
  // touched.
  const std::weak_ptr<int> alive = alive_;
  try {
    co_await previous.Wait();
  } catch (...) {
    // That update's caller has its failure.
  }
  if (alive.expired()) co_return;
  try {
    co_await ApplyMenuRefresh(generation);
    done.Complete();
  } catch (...) {
    done.Fail(std::current_exception());
  }
}

QCoro::Task<> TrayController::ApplyMenuRefresh(int64_t generation) {
  if (!available_ || generation_ != generation) co_return;
  // Read when the update's turn comes, not when it was asked for, so a queued update shows the
  // state as it is by then.
  const TrayMenuState state = MenuState();
  const AppStrings strings = AppStrings::ForLanguage(DisplayLanguage());
  std::vector<TrayMenuEntry> menu = TrayMenuEntries(state, strings);
  co_await bridge_.SetToolTip(TrayToolTip(state, strings));
  // Checked again between the two calls, since the tray may be lost while the tool tip is being
  // set.
  if (!available_ || generation_ != generation) co_return;
  // Stored before sending, so that a click arriving while the call is still pending is matched
  // against the new items.
  current_menu_ = menu;
  co_await bridge_.SetContextMenu(std::move(menu));
}

QCoro::Task<> TrayController::HandleTrayEvent(TrayEvent event) {
  std::exception_ptr failure;
  try {
    switch (event.kind) {
      case TrayEvent::Kind::kIconUnavailable:
        MarkLost();
        // Detached because the plug-in's call is answered only after this handler ends; it need
        // not wait for the window as well.
        Detach(kTraceArea, TellTrayAvailable(false));
        break;
      case TrayEvent::Kind::kIconAvailable:
        // After Dispose a late event must not make the tray available again.
        if (attached_) co_await RestoreTray();
        break;
      case TrayEvent::Kind::kLeftButtonDown:
        co_await ShowSection(AppSection::kConnection);
        break;
      case TrayEvent::Kind::kRightButtonDown:
        co_await bridge_.PopUpContextMenu();
        break;
      case TrayEvent::Kind::kMenuItemClick:
        for (const TrayMenuEntry& item : current_menu_) {
          if (item.id != event.item_id) continue;
          // The key is copied and the loop left after the await, because a refresh during it may
          // replace current_menu_ and invalidate the item and the iteration. An id that matches
          // nothing does nothing.
          const std::string key = item.key;
          co_await OnTrayMenuItemClick(key);
          break;
        }
        break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A click that could not be served changes nothing else.
  if (failure) FailureTrace(kTraceArea, "event", failure, std::nullopt);
}

// Sets the tool tip and menu again but not the icon. Raising the generation first makes updates
// queued for the earlier one drop out.
QCoro::Task<> TrayController::RestoreTray() {
  ++generation_;
  const int64_t generation = generation_;
  available_ = true;
  co_await RefreshMenuSafely();
  // RefreshMenuSafely does not throw on failure, so success is read from the state: a failed
  // refresh has called MarkLost, which changed both values and led to the window being told false.
  if (generation_ == generation && available_) co_await TellTrayAvailable(true);
}

// Items without a key, such as the status line, match no branch and do nothing.
QCoro::Task<> TrayController::OnTrayMenuItemClick(std::string key) {
  std::exception_ptr failure;
  try {
    if (key == kTrayOpenKey) {
      co_await ShowSection(AppSection::kConnection);
    } else if (key == kTrayConnectionKey) {
      // The window is shown before the connection starts; if showing it throws, QuickConnect is
      // not called.
      co_await ShowSection(AppSection::kConnection);
      co_await controller_.QuickConnect();
    } else if (key == kTrayLocationsKey) {
      co_await ShowSection(AppSection::kLocations);
    } else if (key == kTraySettingsKey) {
      co_await ShowSection(AppSection::kSettings);
    } else if (key == kTrayHelpKey) {
      co_await ShowSection(AppSection::kHelp);
    } else if (key == kTrayQuitKey) {
      co_await window_.Show();
      if (exit_request_) exit_request_();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) FailureTrace(kTraceArea, "menu_action", failure, std::nullopt);
}

QCoro::Task<> TrayController::ShowSection(AppSection section) {
  // The section is selected before the window is shown, so it does not appear on the previous one
  // first.
  controller_.SelectSection(section);
  co_await window_.Show();
}

QCoro::Task<> TrayController::ShowNotification(std::string title, std::string body) {
  try {
    co_await window_.ShowNotification(std::move(title), std::move(body));
  } catch (...) {
    FailureTrace(kTraceArea, "notify", std::current_exception(), std::nullopt);
  }
}

// Raising the generation also stops refreshes already suspended, which could otherwise go on after
// the icon went.
void TrayController::MarkLost() {
  ++generation_;
  available_ = false;
}

// A failure here is only traced, so callers can await this from their own failure paths without
// another try block.
QCoro::Task<> TrayController::TellTrayAvailable(bool available) {
  PhaseTrace(kTraceArea, "availability", available ? "available" : "unavailable");
  try {
    co_await window_.SetTrayAvailable(available);
  } catch (...) {
    FailureTrace(kTraceArea, "availability", std::current_exception(), std::nullopt);
  }
}

// A copy of the values at one moment, so the menu and the tool tip built from it agree even if the
// controller changes between the two calls.
TrayMenuState TrayController::MenuState() const {
  return {.runtime_verification_pending = controller_.runtimeVerificationPending(),
          .initialized = controller_.initialized(),
          .status = controller_.vpn_status(),
          .requires_explicit_disconnect = controller_.RequiresExplicitDisconnect(),
          .signed_in = controller_.profile().has_value(),
          .busy = controller_.IsBusy(),
          .runtime_owned_by_another_user = controller_.RuntimeOwnedByAnotherUser()};
}

AppLanguage TrayController::DisplayLanguage() const {
  const AppLanguage chosen = controller_.language();
  if (chosen != AppLanguage::kSystem) return chosen;
  // The watcher exists only between Initialize and Dispose; outside that time the locale is read
  // directly.
  const QString platform = platform_locale_ ? platform_locale_->current() : read_platform_locale_();
  return FromLocale(platform.toStdString());
}

}  // namespace kivovpn::app
