/*
 * Keeps the page's presentation in step with an AppController and hands it to QML. Each changed
 * signal from the controller runs Update, which takes a new snapshot, works out every stored part
 * from it, starts or stops the clock and then notifies QML. Between those signals a one-second
 * timer runs Tick, which refreshes only the duration. Separately, the view logs the first frame
 * its window swaps, guarded by a flag shared by all views in the process.
 */
#include "app/ui/connection/connection_view.h"

#include <QLoggingCategory>
#include <atomic>
#include <chrono>

namespace kivovpn::app::ui {
namespace {

constexpr std::chrono::seconds kTickPeriod{1};

// The info level keeps the first-frame line on by default. The start benchmark looks for this
// category name, so change both together.
Q_LOGGING_CATEGORY(kUiCategory, "kivovpn.ui", QtInfoMsg)

static_assert(static_cast<int>(ConnectionRequest::kOpenAccount) ==
              static_cast<int>(ConnectionView::Request::OpenAccount));
// The getters cast between these enums by number. Only a few values are compared here, so add or
// move entries in both enums alike.
static_assert(static_cast<int>(ConnectionRequest::kSignIn) ==
              static_cast<int>(ConnectionView::Request::SignIn));
static_assert(static_cast<int>(LowerNoticeKind::kAttention) ==
              static_cast<int>(ConnectionView::Notice::Attention));
static_assert(static_cast<int>(PanelArrangement::kNarrow) ==
              static_cast<int>(ConnectionView::Arrangement::Narrow));

std::optional<std::string> NonEmpty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

ConnectionSnapshot SnapshotOf(const AppController& controller) {
  ConnectionSnapshot snapshot;
  snapshot.initialized = controller.initialized();
  snapshot.status = controller.vpn_status();
  snapshot.runtime_verification_failed = controller.runtimeVerificationPending();
  // Widened to 64 bits, so a code with the top bit set stays positive.
  if (const std::optional<uint32_t> error = controller.runtime_windows_error()) {
    snapshot.runtime_windows_error = *error;
  }
  snapshot.runtime_owned_by_another_user = controller.RuntimeOwnedByAnotherUser();
  snapshot.requires_explicit_disconnect = controller.RequiresExplicitDisconnect();
  snapshot.busy = controller.IsBusy();
  snapshot.saved_session_verification_pending = controller.saved_session_verification_pending();
  snapshot.signed_in = controller.profile().has_value();
  snapshot.issue = controller.enrollment_issue();
  snapshot.message = NonEmpty(controller.message());
  if (const std::optional<LocationMigration>& migration = controller.location_migration()) {
    snapshot.migration_status = migration->status;
  }
  // The names cross over here: the controller's migration_progress becomes the snapshot's message,
  // and its migration_message becomes the snapshot's error.
  snapshot.migration_message = NonEmpty(controller.migration_progress());
  snapshot.migration_error = NonEmpty(controller.migration_message());
  snapshot.tunnel_location = controller.TunnelLocation();
  snapshot.selected_location = controller.selected_location();
  if (snapshot.status == VpnStatus::kConnected) {
    snapshot.connected_protocol = controller.active_protocol();
  }
  snapshot.connection_protocol = controller.connection_protocol();
  snapshot.connected_at_set = controller.connectedAtValue().isValid();
  return snapshot;
}

// With no controller yet, Update fills the getters from a default snapshot, so the page starts
// with the "Vérification de la protection…" state.
ConnectionView::ConnectionView(QObject* parent) : QObject(parent) { Update(); }

// The timer's callback holds `this`, so it must be cancelled before the view goes.
ConnectionView::~ConnectionView() { StopTicker(); }

void ConnectionView::setController(AppController* controller) {
  if (controller_ == controller) return;
  QObject::disconnect(following_);
  // Must come before timers_ changes: the ticker's id belongs to the old controller's service.
  StopTicker();
  controller_ = controller;
  timers_ = controller_ ? &controller_->timer_service() : nullptr;
  if (controller_) {
    following_ = connect(controller_, &AppController::changed, this, &ConnectionView::Update);
  }
  Update();
}

// An invalid QVariant reaches QML as undefined.
QVariant ConnectionView::noticeWindowsError() const {
  return notice_.windows_error ? QVariant::fromValue(static_cast<qint64>(*notice_.windows_error))
                               : QVariant();
}

ConnectionView::Arrangement ConnectionView::arrangement(bool compact, qreal width,
                                                        qreal textScale) const {
  return static_cast<Arrangement>(PanelArrangementAt(compact, width, textScale));
}

int ConnectionView::titlePointSize(bool compact, bool wide) const {
  return TitlePointSize(compact, wide);
}

bool ConnectionView::summaryButtonBeside(qreal width, qreal textScale) const {
  return SummaryButtonBeside(width, textScale);
}

namespace {
// The first frame is logged once, whatever page made it.
std::atomic<bool> first_frame_reported = false;
}  // namespace

void ConnectionView::setWindow(QQuickWindow* window) {
  if (window_ == window) return;
  window_ = window;
  if (window_ && !first_frame_reported.load()) {
    // The swap comes from the render thread: queued to this object's thread.
    connect(window_, &QQuickWindow::frameSwapped, this, &ConnectionView::OnFrameSwapped,
            Qt::QueuedConnection);
    // Asks for a new frame, since a window with nothing left to draw might not swap again.
    window_->update();
  }
  emit windowChanged();
}

void ConnectionView::OnFrameSwapped() {
  if (window_) {
    disconnect(window_, &QQuickWindow::frameSwapped, this, &ConnectionView::OnFrameSwapped);
  }
  // Several views can get this far; exchange lets only the first one log.
  if (first_frame_reported.exchange(true)) return;
  // The benchmark matches the end of this line, so its wording must stay the same there.
  qCInfo(kUiCategory) << "connection page first frame swapped";
}

void ConnectionView::Update() {
  // Everything below reads this one snapshot, and all of it is stored before changed is emitted,
  // so QML never sees parts of two states.
  snapshot_ = controller_ ? SnapshotOf(*controller_) : ConnectionSnapshot{};
  state_ = ShownConnectionState(snapshot_);
  action_ = PrimaryActionOf(snapshot_);
  migration_ = MigrationNoticeOf(snapshot_);
  notice_ = LowerNoticeOf(snapshot_);
  location_ = SummaryLocationOf(snapshot_);
  // The clock runs only while there is a connection time to count.
  if (snapshot_.connected_at_set && timers_ && !ticker_) {
    // Started only when none is running; otherwise each notification would add another timer.
    ticker_ = timers_->Periodic(kTickPeriod, [this] { Tick(); });
  } else if (!snapshot_.connected_at_set) {
    StopTicker();
  }
  emit changed();
  // Shows or clears the duration at once instead of waiting for the next tick.
  Tick();
}

void ConnectionView::Tick() {
  const QString duration = controller_ && snapshot_.connected_at_set
                               ? FormatDuration(controller_->ConnectedDuration())
                               : QString();
  // Signals only when the shown text differs.
  if (duration == duration_) return;
  duration_ = duration;
  emit durationChanged();
}

// May be called when no ticker runs. Clearing the id lets Update start a new one later.
void ConnectionView::StopTicker() {
  if (ticker_ && timers_) timers_->Cancel(*ticker_);
  ticker_.reset();
}

}  // namespace kivovpn::app::ui
