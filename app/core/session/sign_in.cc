// The sign-in both ways share: the exchange's session checked with the account service, this
// computer's WireGuard identity bound to the account, the token saved, then the devices. Each
// wait is followed by a check that the attempt is still the current one.
#include <algorithm>
#include <exception>
#include <utility>

#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"
#include "app/core/controller_traces.h"
#include "app/core/qml_operation.h"
#include "app/diagnostics/runs/app_diagnostics.h"
#include "app/runtime/detach.h"

namespace kivovpn::app {
namespace {

constexpr char kAccountArea[] = "account";

}  // namespace

QCoro::Task<bool> AppController::SignIn(std::string email, platform::SecretBytes password) {
  // Nothing is sent before the sequence has accepted to start: the exchange runs inside it.
  SignInExchange exchange = [this, email = std::move(email),
                             password = std::move(password)]() mutable {
    return api_.Login(std::move(email), std::move(password));
  };
  const bool signed_in = co_await PerformSignIn(std::move(exchange), SignInRoute::kPassword);
  co_return signed_in;
}

QCoro::QmlTask AppController::signIn(const QString& email, const QString& password) {
  QByteArray text = password.toUtf8();
  platform::SecretBytes secret(text.begin(), text.end());
  // The plain copy is wiped before its buffer goes back to the heap.
  std::fill(text.begin(), text.end(), '\0');
  return QmlOperation(*this, kAccountArea, SignIn(email.toStdString(), std::move(secret)), false);
}

QCoro::Task<bool> AppController::PerformSignIn(SignInExchange exchange, SignInRoute route) {
  if (signing_out_ || local_session_clearing_ || sign_in_busy_ ||
      browser_status_ != BrowserSignInStatus::kIdle) {
    co_return false;
  }
  std::optional<std::string> refusal;
  if (RuntimeOwnedByAnotherUser()) {
    refusal = kRuntimeOwnedByAnotherUserText;
  } else if (runtime_verification_pending_) {
    refusal = RuntimeVerificationFailureMessage();
  } else if (machine_.status() == VpnStatus::kBlocked || tunnel_state_unconfirmed_) {
    refusal = kDisconnectBeforeSignInText;
  }
  if (refusal) {
    message_ = std::move(refusal);
    Notify();
    co_return false;
  }

  sign_in_busy_ = true;
  const int64_t attempt = ++sign_in_attempt_;
  const int64_t epoch = ++session_epoch_;
  CancelSavedSessionVerificationRetry();
  Notify();
  const auto current = [&] {
    return !signing_out_ && session_epoch_ == epoch && sign_in_attempt_ == attempt;
  };
  const auto end_quietly = [&] {
    sign_in_busy_ = false;
    ScheduleSavedSessionVerificationRetry();
    Notify();
  };

  SignInStage stage = SignInStage::kExchange;
  Stopwatch stopwatch(clock_);
  std::exception_ptr failure;
  bool superseded = false;
  try {
    AuthSession session = co_await exchange();
    if (!current()) {
      superseded = true;
    } else {
      stage = SignInStage::kProfileRequest;
      stopwatch.Restart();
      UserProfile profile = co_await api_.Me(session.access_token);
      if (!current()) {
        superseded = true;
      } else {
        stage = SignInStage::kLocalIdentity;
        stopwatch.Restart();
        PhaseTrace(kAccountArea, "local_identity", "begin");
        co_await wireguard_.PrepareIdentityForAccount(profile.user_id);
        PhaseTrace(kAccountArea, "local_identity", "completed", std::nullopt,
                   stopwatch.ElapsedMs());
        if (!current()) superseded = true;
      }
      if (!superseded) {
        ClearSubscriptionState();
        stage = SignInStage::kTokenSave;
        stopwatch.Restart();
        co_await SaveTokenAsPending(std::move(session.access_token));
        if (!current()) superseded = true;
      }
      if (!superseded) {
        profile_ = std::move(profile);
        saved_session_verification_pending_ = false;
        token_store_unreadable_ = false;
        saved_session_message_.reset();
        CancelSavedSessionVerificationRetry();
        stage = SignInStage::kDeviceList;
        stopwatch.Restart();
        const bool fresh_list = co_await RefreshDeviceList();
        if (!current()) {
          superseded = true;
        } else {
          // Only a list this sign-in got may drop the binding, or take back the one an earlier
          // session left saved: after a failed or overtaken load the list says nothing about the
          // device.
          const bool listed =
              current_device_id_ &&
              std::any_of(devices_.begin(), devices_.end(),
                          [&](const VpnDevice& d) { return d.device_id == *current_device_id_; });
          if (fresh_list && current_device_id_ && !listed) {
            co_await ForgetCurrentDeviceBinding();
          } else if (fresh_list && !current_device_id_) {
            co_await TakeBackSavedDeviceBinding();
          }
          if (!current()) superseded = true;
        }
        if (!superseded) {
          co_await ResumeStoredLocationMigration();
          if (!current()) superseded = true;
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (superseded || !current()) {
    end_quietly();
    co_return false;
  }
  if (failure) {
    std::string trace_stage = DescribeSignInStage(stage).trace_stage;
    if (route == SignInRoute::kBrowser && stage == SignInStage::kExchange) {
      trace_stage = browser_trace_stage_;
    }
    FailureTrace(kAccountArea, std::move(trace_stage), failure, stopwatch.ElapsedMs());
    message_ = SignInFailureMessage(failure, stage, route);
    end_quietly();
    co_return false;
  }
  message_.reset();
  enrollment_issue_.reset();
  Notify();
  sign_in_busy_ = false;
  ScheduleSavedSessionVerificationRetry();
  app_diagnostics_->BindDiagnosticSession();
  Notify();
  co_return true;
}

}  // namespace kivovpn::app
