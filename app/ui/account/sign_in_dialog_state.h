// What the sign-in dialog does, apart from how it looks: the e-mail sign-in, the browser sign-in
// and its attempts, and the error line. A result that comes back after the dialog went, or under
// an older browser attempt, changes nothing. The dialog owns it; the password it is handed goes
// straight into the controller's secret and is never kept or traced here.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QString>

#include "app/core/app_controller.h"

namespace kivovpn::app::ui {

class SignInDialogState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      kivovpn::app::AppController* controller READ controller WRITE setController NOTIFY changed)
  Q_PROPERTY(bool submitting READ submitting NOTIFY changed)
  Q_PROPERTY(bool browserAttempt READ browserAttempt NOTIFY changed)
  Q_PROPERTY(bool reopening READ reopening NOTIFY changed)
  Q_PROPERTY(int attemptGeneration READ attemptGeneration NOTIFY changed)
  // A French source text, or empty.
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool browserActive READ browserActive NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool committing READ committing NOTIFY changed)

 public:
  explicit SignInDialogState(QObject* parent = nullptr);
  // The dialog went: late results are ignored, and its browser attempt still running is stopped.
  ~SignInDialogState() override;

  AppController* controller() const { return controller_; }
  void setController(AppController* controller);
  bool submitting() const { return submitting_; }
  bool browserAttempt() const { return browser_attempt_; }
  bool reopening() const { return reopening_; }
  int attemptGeneration() const { return generation_; }
  QString error() const { return error_; }
  bool browserActive() const;
  bool busy() const { return submitting_ || browserActive(); }
  bool committing() const;

  // Signs in with the e-mail trimmed and the password exactly as typed; ignored while busy.
  Q_INVOKABLE void submit(const QString& email, const QString& password);
  Q_INVOKABLE void signInWithBrowser();
  Q_INVOKABLE void reopenBrowser();
  Q_INVOKABLE void cancelBrowserSignIn();
  // Ends the dialog's attempts, as its going does, for a dialog closed before it is destroyed.
  Q_INVOKABLE void release();

 signals:
  void changed();
  // The dialog closes with this result.
  void finished(bool signedIn);
  // A new error to bring into view.
  void errorRaised();

 private:
  static QCoro::Task<> Submit(QPointer<SignInDialogState> self, QPointer<AppController> controller,
                              std::string email, platform::SecretBytes password);
  static QCoro::Task<> BrowserSignIn(QPointer<SignInDialogState> self,
                                     QPointer<AppController> controller, int generation);
  static QCoro::Task<> Reopen(QPointer<SignInDialogState> self, QPointer<AppController> controller,
                              int generation);
  void Fail(const QString& error);

  QPointer<AppController> controller_;
  QMetaObject::Connection following_;
  bool submitting_ = false;
  bool browser_attempt_ = false;
  bool reopening_ = false;
  bool released_ = false;
  int generation_ = 0;
  QString error_;
};

}  // namespace kivovpn::app::ui
