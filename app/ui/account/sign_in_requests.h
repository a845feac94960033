// The sign-in requests of the process: at most one open request, and so one sign-in dialog, per
// controller; a later request merges into the open one. QML reads it as the singleton
// SignInRequests; the root's sign-in host opens the dialog each new request asks for.
#pragma once

#include <qcoroqmltask.h>
#include <qcorotask.h>

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <memory>

#include "app/core/app_controller.h"
#include "app/runtime/completion.h"

namespace kivovpn::app::ui {

// One request: what the dialog it opens must honour. Its run ends with the dialog's answer.
class SignInRequest : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by SignInRequests")
  Q_PROPERTY(kivovpn::app::AppController* controller READ controller CONSTANT)
  Q_PROPERTY(bool authenticationRequired READ authenticationRequired NOTIFY changed)
  Q_PROPERTY(bool resumeConnection READ resumeConnection NOTIFY changed)

 public:
  SignInRequest(AppController& controller, bool authentication_required, bool resume_connection,
                QObject* parent = nullptr);
  // A request that goes unanswered answers no, so its run still ends.
  ~SignInRequest() override;

  AppController* controller() const { return controller_; }
  bool authenticationRequired() const { return authentication_required_; }
  bool resumeConnection() const { return resume_connection_; }

  // The dialog's answer: true once signed in; the first answer counts.
  Q_INVOKABLE void finish(bool signed_in);

  // Folds a later request in: resume when either asks, required when either requires.
  void Merge(bool authentication_required, bool resume_connection);
  // The dialog's answer, once given.
  QCoro::Task<bool> Answer() const;
  // Ends when the request's whole run did; rethrows its failure.
  const Completion& completion() const { return completion_; }
  Completion& completion() { return completion_; }

 signals:
  void changed();
  // The run ended with a sign-in: the host says so.
  void signedIn();

 private:
  QPointer<AppController> controller_;
  bool authentication_required_;
  bool resume_connection_;
  std::shared_ptr<bool> answer_ = std::make_shared<bool>(false);
  Completion answered_;
  Completion completion_;
};

class SignInRequests : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit SignInRequests(QObject* parent = nullptr);

  // The dialog's whole run for `controller`, by the request rules: with a saved session waiting
  // for its verification, that verification is retried and no dialog opens; signed out with
  // nothing in the way, the dialog cannot be cancelled; an open request takes this one in.
  QCoro::Task<> Show(AppController& controller, bool authentication_required,
                     bool resume_connection);
  // The same for QML, whose `then` runs once the run ended (with nothing); a failure is traced.
  Q_INVOKABLE QCoro::QmlTask show(kivovpn::app::AppController* controller,
                                  bool authenticationRequired, bool resumeConnection);
  Q_INVOKABLE bool isOpen(kivovpn::app::AppController* controller) const;
  // Folds into the open request, if any; false when there is none.
  Q_INVOKABLE bool merge(kivovpn::app::AppController* controller, bool authenticationRequired,
                         bool resumeConnection);
  // The open request of `controller`, or null.
  Q_INVOKABLE kivovpn::app::ui::SignInRequest* requestFor(
      kivovpn::app::AppController* controller) const;

 signals:
  // A new request wants its dialog: the host showing `request`'s controller opens it.
  void opened(kivovpn::app::ui::SignInRequest* request);

 private:
  static QCoro::Task<> Run(QPointer<SignInRequest> request);
};

}  // namespace kivovpn::app::ui
