// The browser sign-in: a loopback attempt, the portal opened in the user's browser, the code it
// hands back exchanged for a session, all within 600 s and the dialog's cancel; then the
// sequence the password sign-in shares.
#include <QLocale>
#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "app/account/browser_auth_exception.h"
#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"
#include "app/core/controller_traces.h"
#include "app/core/qml_operation.h"
#include "app/runtime/detach.h"
#include "app/texts/app_strings.h"

namespace kivovpn::app {
namespace {

// Carries one browser sign-in from the loopback attempt to the session. SignInWithBrowser
// registers the sign-in under an id and passes AuthenticateWithBrowser to PerformSignIn, which the
// password route shares. The launch, the wait for the code and the exchange go through
// WithinBrowserBudget with one common start time, so a slow step leaves less for the next.
// CancelBrowserSignIn and ReopenBrowserSignIn act on the same members while those steps are
// suspended, so the code checks after an await that its attempt is still the current one.
// SignInWithBrowser clears the members at the end.
constexpr char kAccountArea[] = "account";
constexpr std::chrono::seconds kBrowserLaunchLimit{10};
constexpr int64_t kBudgetMs = std::chrono::milliseconds(kBrowserAuthBudget).count();

}  // namespace

template <typename T>
QCoro::Task<T> AppController::WithinBrowserBudget(QCoro::Task<T> task, CancelSignal cancel,
                                                  int64_t started_ms) {
  // What earlier steps used is taken off: 45 s after the start, 555000 of the 600000 ms are left.
  // An overspent budget gives 0 rather than a negative delay.
  const int64_t left =
      std::max<int64_t>(0, kBudgetMs - (clock_.MonotonicMilliseconds() - started_ms));
  // One signal for both ends of the wait: the dialog's cancel and the budget.
  CancelSignal stop;
  CancelSubscription forward = cancel.OnFire([stop]() mutable { stop.Fire(); });
  const TimerId timer =
      timers_.SingleShot(std::chrono::milliseconds(left), [stop]() mutable { stop.Fire(); });
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    value.emplace(co_await UntilCancelled<T>(kAccountArea, std::move(task), stop));
  } catch (const CancelledError&) {
    // Only this wait's own stop speaks for the budget or the dialog; a cancel inside the task
    // (the launcher's limit) is the task's failure.
    if (!stop.fired()) {
      failure = std::current_exception();
    } else if (cancel.fired()) {
      failure = std::make_exception_ptr(BrowserAuthException(kBrowserAuthCanceled));
    } else {
      failure = std::make_exception_ptr(BrowserAuthException(kBrowserAuthTimeout));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached on success and on failure alike, so no timer outlives its wait.
  timers_.Cancel(timer);
  if (failure) std::rethrow_exception(failure);
  // A wait that ended just as the user cancelled goes no further: the status stays, and the
  // one-time code is not spent.
  if (cancel.fired()) throw BrowserAuthException(kBrowserAuthCanceled);
  // A result that arrives when the budget is already used up counts as a timeout too, whichever of
  // task and timer was served first.
  if (clock_.MonotonicMilliseconds() - started_ms >= kBudgetMs) {
    throw BrowserAuthException(kBrowserAuthTimeout);
  }
  T result = std::move(*value);
  co_return result;
}

QCoro::Task<> AppController::LaunchBrowser(platform::SecretBytes uri, CancelSignal cancel,
                                           int64_t started_ms) {
  const std::string address(uri.begin(), uri.end());
  bool opened = false;
  try {
    QCoro::Task<bool> launch = browser_launcher_.Launch(address);
    // The launcher's own limit first, inside the browser's budget and cancel.
    CancelSignal expired;
    const TimerId timer =
        timers_.SingleShot(kBrowserLaunchLimit, [expired]() mutable { expired.Fire(); });
    // The order of the two waits decides the error. The launcher's limit ends the inner wait
    // without firing the outer one's stop, so it comes out as a plain cancellation and ends below
    // as "not opened"; the budget and the dialog's cancel come out as BrowserAuthException.
    QCoro::Task<bool> limited = UntilCancelled<bool>(kAccountArea, std::move(launch), expired);
    try {
      opened = co_await WithinBrowserBudget<bool>(std::move(limited), cancel, started_ms);
    } catch (...) {
      timers_.Cancel(timer);
      throw;
    }
    timers_.Cancel(timer);
  } catch (const BrowserAuthException&) {
    // A timeout or a cancel keeps its own code instead of becoming a launch failure.
    throw;
  } catch (...) {
    // A refusal of the address, a silent launcher or any other failure: the browser did not open.
    opened = false;
  }
  if (!opened) throw BrowserAuthException(kBrowserAuthLaunchFailed);
}

QCoro::Task<AuthSession> AppController::AuthenticateWithBrowser(CancelSignal cancel) {
  // Taken before the listener starts, so its start-up counts against the budget as well.
  const int64_t started_ms = clock_.MonotonicMilliseconds();
  browser_status_ = BrowserSignInStatus::kOpeningBrowser;
  message_.reset();
  Notify();
  browser_trace_stage_ = "browser_auth_listener";
  PhaseTrace(kAccountArea, "browser_auth_listener", "begin");

  AppLanguage page_language = language_;
  if (page_language == AppLanguage::kSystem) {
    const std::string locale = QLocale::system().bcp47Name().toStdString();
    page_language = FromLocale(locale);
  }
  // Set before Start, so the attempt has its page texts from the beginning.
  browser_auth_.SetPageTexts(AppStrings::ForLanguage(page_language).BrowserAuthPages());

  std::unique_ptr<BrowserAuthAttempt> attempt = browser_auth_.Start();
  // The attempt is not in browser_attempt_ yet, where CancelBrowserSignIn would find it, so a
  // cancel up to here has to be passed on by hand.
  if (cancel.fired()) {
    attempt->Cancel();
    throw BrowserAuthException(kBrowserAuthCanceled);
  }
  // Kept to recognise this attempt after an await. The member may have been reset or replaced
  // meanwhile and the attempt destroyed, so the pointer is compared first and used only when it
  // still matches.
  BrowserAuthAttempt* running = attempt.get();
  browser_attempt_ = std::move(attempt);
  PhaseTrace(kAccountArea, "browser_auth_listener", "completed");

  browser_authorization_uri_ = running->AuthorizationUri(browser_sign_in_page_);
  browser_trace_stage_ = "browser_auth_open";
  PhaseTrace(kAccountArea, "browser_auth_open", "begin");
  // A copy is handed over; the member keeps the address for ReopenBrowserSignIn.
  platform::SecretBytes uri = *browser_authorization_uri_;
  co_await LaunchBrowser(std::move(uri), cancel, started_ms);
  PhaseTrace(kAccountArea, "browser_auth_open", "completed");
  if (browser_attempt_.get() != running) throw BrowserAuthException(kBrowserAuthCanceled);

  browser_status_ = BrowserSignInStatus::kWaitingForBrowser;
  Notify();
  browser_trace_stage_ = "browser_auth_callback";
  PhaseTrace(kAccountArea, "browser_auth_callback", "begin");
  platform::SecretBytes code =
      co_await WithinBrowserBudget<platform::SecretBytes>(running->Result(), cancel, started_ms);
  PhaseTrace(kAccountArea, "browser_auth_callback", "completed");
  if (browser_attempt_.get() != running) throw BrowserAuthException(kBrowserAuthCanceled);

  browser_status_ = BrowserSignInStatus::kCompletingSignIn;
  Notify();
  browser_trace_stage_ = "browser_auth_exchange";
  PhaseTrace(kAccountArea, "browser_auth_exchange", "begin");
  platform::SecretBytes verifier = running->code_verifier();
  std::string redirect_uri = running->redirect_uri();
  AuthSession session = co_await WithinBrowserBudget<AuthSession>(
      api_.ExchangeWindowsBrowserCode(std::move(code), std::move(verifier),
                                      std::move(redirect_uri)),
      cancel, started_ms);
  PhaseTrace(kAccountArea, "browser_auth_exchange", "completed");

  // Outside the budget: the session is already there, so time running out no longer discards it,
  // while the user's cancel still does.
  co_await UntilCancelled<void>(kAccountArea, window_.Show(), cancel);
  co_return session;
}

QCoro::Task<bool> AppController::SignInWithBrowser() {
  // One sign-in at a time, by either route, and none during a sign-out or while the local session
  // is being cleared. A refused call leaves the messages as they are.
  if (sign_in_busy_ || browser_status_ != BrowserSignInStatus::kIdle || signing_out_ ||
      local_session_clearing_) {
    co_return false;
  }
  browser_sign_in_message_.reset();
  CancelSignal cancel;
  const uint64_t id = ++browser_sign_in_ids_;
  browser_sign_in_ = BrowserSignIn{cancel, id};
  SignInExchange exchange = [this, cancel] { return AuthenticateWithBrowser(cancel); };
  bool signed_in = false;
  std::exception_ptr failure;
  try {
    signed_in = co_await PerformSignIn(std::move(exchange), SignInRoute::kBrowser);
    // The shared sequence leaves its text in message_; the browser dialog gets its own copy,
    // except after a cancel, which is not shown as a failure.
    if (!signed_in && !cancel.fired()) browser_sign_in_message_ = message_;
  } catch (...) {
    failure = std::current_exception();
  }
  // The id makes sure that only the sign-in that registered these members clears them.
  if (browser_sign_in_ && browser_sign_in_->id == id) {
    // The signal is copied out so that it can fire after the member is empty. Firing it on success
    // too ends a reopened launch that is still waiting.
    CancelSignal remembered = browser_sign_in_->cancel;
    browser_sign_in_.reset();
    remembered.Fire();
    if (browser_attempt_) browser_attempt_->Cancel();
    browser_attempt_.reset();
    browser_authorization_uri_.reset();
    browser_status_ = BrowserSignInStatus::kIdle;
    Notify();
  }
  if (failure) std::rethrow_exception(failure);
  co_return signed_in;
}

QCoro::QmlTask AppController::signInWithBrowser() {
  return QmlOperation(*this, kAccountArea, SignInWithBrowser(), false);
}

QCoro::Task<bool> AppController::ReopenBrowserSignIn() {
  if (!browser_authorization_uri_ || !browser_sign_in_ || browser_sign_in_->cancel.fired() ||
      browser_status_ != BrowserSignInStatus::kWaitingForBrowser || !browser_attempt_) {
    co_return false;
  }
  const CancelSignal cancel = browser_sign_in_->cancel;
  BrowserAuthAttempt* running = browser_attempt_.get();
  // The sign-in may finish, be cancelled or move on to the exchange while the browser is being
  // launched again; the outcome of the launch is then of no interest and must not touch the
  // message.
  const auto still_waiting = [&] {
    return browser_attempt_.get() == running && !cancel.fired() &&
           browser_status_ == BrowserSignInStatus::kWaitingForBrowser;
  };
  platform::SecretBytes uri = *browser_authorization_uri_;
  bool opened = true;
  try {
    // No budget of its own beyond the launcher's: the sign-in's 600 s still run.
    co_await LaunchBrowser(std::move(uri), cancel, clock_.MonotonicMilliseconds());
  } catch (...) {
    opened = false;
  }
  if (!still_waiting()) co_return false;
  if (opened) {
    browser_sign_in_message_.reset();
    Notify();
    co_return true;
  }
  browser_sign_in_message_ = kBrowserLaunchFailedText;
  PhaseTrace(kAccountArea, "browser_auth_open", "failed", kBrowserAuthLaunchFailed);
  Notify();
  co_return false;
}

QCoro::QmlTask AppController::reopenBrowserSignIn() {
  return QmlOperation(*this, kAccountArea, ReopenBrowserSignIn(), false);
}

void AppController::CancelBrowserSignIn() {
  // A second cancel does nothing. The registration and the status stay as they are here: the fired
  // signal ends the suspended sign-in, and SignInWithBrowser then clears them and returns to
  // kIdle.
  if (!browser_sign_in_ || browser_sign_in_->cancel.fired()) return;
  browser_sign_in_->cancel.Fire();
  ++sign_in_attempt_;
  if (browser_attempt_) browser_attempt_->Cancel();
  browser_sign_in_message_.reset();
  message_.reset();
  PhaseTrace(kAccountArea, "account_authentication", "cancelled");
  Notify();
}

QString AppController::browserSignInMessageText() const {
  return browser_sign_in_message_ ? QString::fromStdString(*browser_sign_in_message_) : QString();
}

}  // namespace kivovpn::app
