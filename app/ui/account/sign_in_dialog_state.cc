/*
 * Runs the sign-in dialog's e-mail and browser attempts against the controller and keeps the flags
 * and error its bindings show. Each action checks that it may start, sets its flag, emits changed
 * and hands a coroutine to Detach. When the controller answers, the coroutine first checks that
 * the object still exists and is not released, and for browser work that the generation is
 * unchanged, before it touches any state. Cancelling or releasing raises the generation, which
 * turns pending browser results into stale ones.
 */
#include "app/ui/account/sign_in_dialog_state.h"

#include <QByteArray>
#include <algorithm>
#include <exception>
#include <utility>

#include "app/runtime/detach.h"
#include "app/runtime/diagnostic_log.h"

namespace kivovpn::app::ui {

namespace {

constexpr char kSignInArea[] = "account";

constexpr char kSignInFailedText[] = "Impossible de finaliser la connexion à ce compte. Réessayez.";
constexpr char kBrowserSignInFailedText[] =
    "La connexion par navigateur n’a pas pu être terminée. Réessayez.";
constexpr char kBrowserOpenFailedText[] = "Le navigateur n’a pas pu être ouvert.";

}  // namespace

SignInDialogState::SignInDialogState(QObject* parent) : QObject(parent) {}

// Harmless after an explicit release, which returns at once the second time.
SignInDialogState::~SignInDialogState() { release(); }

void SignInDialogState::setController(AppController* controller) {
  if (controller_ == controller) return;
  // Cut before the pointer changes, or the former controller would go on triggering changed here.
  QObject::disconnect(following_);
  controller_ = controller;
  // The derived states read the controller's browser status.
  if (controller_) {
    following_ = connect(controller_, &AppController::changed, this, &SignInDialogState::changed);
  }
  emit changed();
}

// The own flag covers the time before the controller reports the attempt; the controller's status
// covers an attempt this object did not start.
bool SignInDialogState::browserActive() const {
  return browser_attempt_ ||
         (controller_ && controller_->browser_sign_in_status() != BrowserSignInStatus::kIdle);
}

// In this phase reopening and cancelling are both refused.
bool SignInDialogState::committing() const {
  return controller_ &&
         controller_->browser_sign_in_status() == BrowserSignInStatus::kCompletingSignIn;
}

void SignInDialogState::submit(const QString& email, const QString& password) {
  if (released_ || !controller_ || submitting_ || browserActive()) return;
  // Set before the coroutine starts, so a second press is turned away by the guard above.
  submitting_ = true;
  error_.clear();
  emit changed();
  QByteArray text = password.toUtf8();
  platform::SecretBytes secret(text.begin(), text.end());
  // The plain copy is wiped before its buffer goes back to the heap.
  std::fill(text.begin(), text.end(), '\0');
  Detach(kSignInArea, Submit(this, controller_, email.trimmed().toStdString(), std::move(secret)));
}

// Static with guarded pointers, since the dialog or the controller may be destroyed while the
// sign-in is awaited; a member coroutine would be left with a dangling this.
QCoro::Task<> SignInDialogState::Submit(QPointer<SignInDialogState> self,
                                        QPointer<AppController> controller, std::string email,
                                        platform::SecretBytes password) {
  bool signed_in = false;
  try {
    signed_in = co_await controller->SignIn(std::move(email), std::move(password));
  } catch (...) {
    DiagnosticLog::RecordFailure(kSignInArea, std::current_exception(), "sign_in_dialog_failed");
  }
  if (!self || self->released_) co_return;
  // submitting_ stays true on success, so the form remains busy until the dialog closes.
  if (signed_in) {
    emit self->finished(true);
    co_return;
  }
  self->submitting_ = false;
  // The controller may have gone during the wait; then, or when it has no message, the general
  // text is shown.
  const QString message = controller ? controller->messageText() : QString();
  self->Fail(message.isEmpty() ? QString::fromUtf8(kSignInFailedText) : message);
}

void SignInDialogState::signInWithBrowser() {
  if (released_ || !controller_ || submitting_ || browserActive()) return;
  // Marks this attempt. If attempt 1 is cancelled the number becomes 2 and the next attempt takes
  // 3, so a late answer to attempt 1 no longer matches.
  const int generation = ++generation_;
  browser_attempt_ = true;
  error_.clear();
  emit changed();
  Detach(kSignInArea, BrowserSignIn(this, controller_, generation));
}

QCoro::Task<> SignInDialogState::BrowserSignIn(QPointer<SignInDialogState> self,
                                               QPointer<AppController> controller, int generation) {
  bool signed_in = false;
  QString message;
  try {
    signed_in = co_await controller->SignInWithBrowser();
    if (controller) message = controller->browserSignInMessageText();
  } catch (...) {
    DiagnosticLog::RecordFailure(kSignInArea, std::current_exception(), "sign_in_dialog_failed");
    message = QString::fromUtf8(kBrowserSignInFailedText);
  }
  if (!self || self->released_ || self->generation_ != generation) co_return;
  // Cleared before the signals, so handlers already see the attempt as ended.
  self->browser_attempt_ = false;
  if (signed_in) {
    emit self->changed();
    emit self->finished(true);
    co_return;
  }
  // An empty message ends the attempt without showing an error or emitting errorRaised.
  self->Fail(message);
}

void SignInDialogState::reopenBrowser() {
  if (released_ || !controller_ || !browserActive() || committing() || reopening_) return;
  reopening_ = true;
  emit changed();
  // Passes the current generation without raising it: the same attempt goes on, and its own result
  // must still count.
  Detach(kSignInArea, Reopen(this, controller_, generation_));
}

QCoro::Task<> SignInDialogState::Reopen(QPointer<SignInDialogState> self,
                                        QPointer<AppController> controller, int generation) {
  bool failed = false;
  try {
    co_await controller->ReopenBrowserSignIn();
  } catch (...) {
    DiagnosticLog::RecordFailure(kSignInArea, std::current_exception(), "sign_in_dialog_failed");
    failed = true;
  }
  if (!self || self->released_ || self->generation_ != generation) co_return;
  // Only the error line changes; the sign-in itself keeps waiting, so the user can try to open the
  // browser again.
  if (failed) self->error_ = QString::fromUtf8(kBrowserOpenFailedText);
  self->reopening_ = false;
  emit self->changed();
  if (failed) emit self->errorRaised();
}

void SignInDialogState::cancelBrowserSignIn() {
  if (released_ || committing()) return;
  // Raised before the controller is told, so if cancelling resumes BrowserSignIn at once, it
  // already finds itself outdated.
  ++generation_;
  if (controller_) controller_->CancelBrowserSignIn();
  browser_attempt_ = false;
  reopening_ = false;
  error_.clear();
  emit changed();
}

void SignInDialogState::release() {
  if (released_) return;
  released_ = true;
  ++generation_;
  // Stops only an attempt begun by this dialog, unlike cancelBrowserSignIn. An e-mail sign-in is
  // not stopped; its result is dropped when it arrives.
  if (browser_attempt_ && controller_) controller_->CancelBrowserSignIn();
  browser_attempt_ = false;
  reopening_ = false;
  QObject::disconnect(following_);
}

// Bindings are refreshed through changed before errorRaised, so the error line holds its new text
// when it is brought into view.
void SignInDialogState::Fail(const QString& error) {
  error_ = error;
  emit changed();
  if (!error_.isEmpty()) emit errorRaised();
}

}  // namespace kivovpn::app::ui
