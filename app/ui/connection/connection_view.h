// The connection page's rules as QML reads them: the presentation of the controller's current
// state, worked out again on each of its notifications, and the summary's one-second clock on the
// controller's timer service, which runs only while a connection time is known.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QVariant>
#include <optional>

#include "app/core/app_controller.h"
#include "app/runtime/timer_service.h"
#include "app/ui/connection/connection_presentation.h"

namespace kivovpn::app::ui {

// The controller's state as the page's rules read it.
ConnectionSnapshot SnapshotOf(const AppController& controller);

class ConnectionView : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      kivovpn::app::AppController* controller READ controller WRITE setController NOTIFY changed)
  // French source texts unless said otherwise.
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString detail READ detail NOTIFY changed)
  Q_PROPERTY(QString icon READ icon NOTIFY changed)
  Q_PROPERTY(QColor statusColor READ statusColor NOTIFY changed)
  Q_PROPERTY(bool subscriptionHero READ subscriptionHero NOTIFY changed)
  Q_PROPERTY(bool actionsEnabled READ actionsEnabled NOTIFY changed)
  Q_PROPERTY(QString primaryLabel READ primaryLabel NOTIFY changed)
  Q_PROPERTY(QString primaryIcon READ primaryIcon NOTIFY changed)
  Q_PROPERTY(bool primaryEnabled READ primaryEnabled NOTIFY changed)
  Q_PROPERTY(Request primaryRequest READ primaryRequest NOTIFY changed)
  Q_PROPERTY(bool compact READ compact NOTIFY changed)
  Q_PROPERTY(bool showsSubtitle READ showsSubtitle NOTIFY changed)
  Q_PROPERTY(bool migrationShown READ migrationShown NOTIFY changed)
  Q_PROPERTY(QString migrationIcon READ migrationIcon NOTIFY changed)
  Q_PROPERTY(QString migrationTitle READ migrationTitle NOTIFY changed)
  Q_PROPERTY(QString migrationMessage READ migrationMessage NOTIFY changed)
  Q_PROPERTY(bool migrationRefreshOffered READ migrationRefreshOffered NOTIFY changed)
  Q_PROPERTY(bool migrationRefreshEnabled READ migrationRefreshEnabled NOTIFY changed)
  Q_PROPERTY(Notice noticeKind READ noticeKind NOTIFY changed)
  Q_PROPERTY(QString noticeIcon READ noticeIcon NOTIFY changed)
  Q_PROPERTY(QString noticeTitle READ noticeTitle NOTIFY changed)
  Q_PROPERTY(QString noticeText READ noticeText NOTIFY changed)
  // The Windows error to name under the text, or undefined.
  Q_PROPERTY(QVariant noticeWindowsError READ noticeWindowsError NOTIFY changed)
  Q_PROPERTY(QString noticeAction READ noticeAction NOTIFY changed)
  // The location's own name, or a source text when `locationNameIsText`.
  Q_PROPERTY(QString locationName READ locationName NOTIFY changed)
  Q_PROPERTY(bool locationNameIsText READ locationNameIsText NOTIFY changed)
  // Empty: no location, a pin instead of a flag.
  Q_PROPERTY(QString locationCountryCode READ locationCountryCode NOTIFY changed)
  Q_PROPERTY(QString protocolName READ protocolName NOTIFY changed)
  Q_PROPERTY(bool showsDuration READ showsDuration NOTIFY changed)
  Q_PROPERTY(QString duration READ duration NOTIFY durationChanged)
  // The clock is running.
  Q_PROPERTY(bool ticking READ ticking NOTIFY changed)
  // The page's window: the first frame it swaps with the page in it is logged, once per process,
  // as one line in the "kivovpn.ui" category, which the start benchmark times.
  Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)

 public:
  enum class Request {
    RetryRuntimeVerification,
    QuickConnect,
    RetrySavedSessionVerification,
    SignIn,
    OpenAccount
  };
  Q_ENUM(Request)
  enum class Notice { None, IssueCard, Progress, Attention };
  Q_ENUM(Notice)
  enum class Arrangement { WideWithIllustration, WideWithActionColumn, Narrow };
  Q_ENUM(Arrangement)

  explicit ConnectionView(QObject* parent = nullptr);
  ~ConnectionView() override;

  AppController* controller() const { return controller_; }
  void setController(AppController* controller);

  QString title() const { return state_.title; }
  QString detail() const { return state_.detail; }
  QString icon() const { return state_.icon; }
  QColor statusColor() const { return StatusColour(snapshot_); }
  bool subscriptionHero() const { return ShowsSubscriptionRequiredHero(snapshot_); }
  bool actionsEnabled() const { return ConnectionActionsEnabled(snapshot_); }
  QString primaryLabel() const { return action_.label; }
  QString primaryIcon() const { return action_.icon; }
  bool primaryEnabled() const { return action_.enabled; }
  Request primaryRequest() const { return static_cast<Request>(action_.request); }
  bool compact() const { return CompactPanel(snapshot_); }
  bool showsSubtitle() const { return ShowsSubtitle(snapshot_); }
  bool migrationShown() const { return migration_.shown; }
  QString migrationIcon() const { return migration_.icon; }
  QString migrationTitle() const { return migration_.title; }
  QString migrationMessage() const { return migration_.message; }
  bool migrationRefreshOffered() const { return migration_.refresh_offered; }
  bool migrationRefreshEnabled() const { return migration_.refresh_enabled; }
  Notice noticeKind() const { return static_cast<Notice>(notice_.kind); }
  QString noticeIcon() const { return notice_.icon; }
  QString noticeTitle() const { return notice_.title; }
  QString noticeText() const { return notice_.text; }
  QVariant noticeWindowsError() const;
  QString noticeAction() const { return notice_.action; }
  QString locationName() const { return location_.name; }
  bool locationNameIsText() const { return location_.name_is_text; }
  QString locationCountryCode() const { return location_.country_code; }
  QString protocolName() const { return ProtocolName(snapshot_); }
  bool showsDuration() const { return ShowsDuration(snapshot_); }
  QString duration() const { return duration_; }
  bool ticking() const { return ticker_.has_value(); }
  QQuickWindow* window() const { return window_; }
  void setWindow(QQuickWindow* window);

  Q_INVOKABLE kivovpn::app::ui::ConnectionView::Arrangement arrangement(bool compact, qreal width,
                                                                        qreal textScale) const;
  Q_INVOKABLE int titlePointSize(bool compact, bool wide) const;
  Q_INVOKABLE bool summaryButtonBeside(qreal width, qreal textScale) const;

 signals:
  void changed();
  void durationChanged();
  void windowChanged();

 private slots:
  void OnFrameSwapped();

 private:
  void Update();
  void Tick();
  void StopTicker();

  QPointer<QQuickWindow> window_;
  QPointer<AppController> controller_;
  QMetaObject::Connection following_;
  // The timer service the ticker runs on: the controller's, which outlives the page.
  TimerService* timers_ = nullptr;
  std::optional<TimerId> ticker_;
  ConnectionSnapshot snapshot_;
  ConnectionState state_;
  PrimaryAction action_;
  MigrationNotice migration_;
  LowerNotice notice_;
  SummaryLocation location_;
  QString duration_;
};

}  // namespace kivovpn::app::ui
