// The account's subscription: the account panel's reload and the check before each connection,
// which share one request. Only a clear refusal of the service stops a connection; not learning
// the answer never does.
#include <exception>
#include <utility>

#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"
#include "app/core/controller_traces.h"
#include "app/core/local_failure_texts.h"
#include "app/core/subscription_refusal.h"
#include "app/runtime/detach.h"

namespace kivovpn::app {
namespace {

// Asks the service whether the account's subscription gives access, for the panel through
// RefreshSubscription and for a connection through CheckSubscriptionBeforeConnection. A new
// request raises subscription_generation_ and publishes a Completion in running_subscription_; a
// later panel reload joins it, while a connection check starts its own request and makes the older
// one stale. Session, user and generation are compared after a wait before an answer is stored, so
// a late one changes nothing. The shared fields are cleared before the Completion is settled,
// which lets a woken caller start afresh.
constexpr char kAccountArea[] = "account";
constexpr char kRefreshStage[] = "subscription_refresh";
constexpr char kPreflightStage[] = "subscription_preflight";

std::string SubscriptionFailureText(const ApiException& error) {
  return LocalApiFailureMessage(error).value_or(kSubscriptionUnavailableText);
}

}  // namespace

bool AppController::SubscriptionApiBlocked() const {
  return RuntimeOwnedByAnotherUser() || runtime_verification_pending_ || tunnel_state_unconfirmed_;
}

// Meant to be asked only when SubscriptionApiBlocked is true; the last text is the fallback, so it
// would also come back when nothing blocks.
std::string AppController::SubscriptionApiBlockedMessage() const {
  if (runtime_verification_pending_) return RuntimeVerificationFailureMessage();
  if (RuntimeOwnedByAnotherUser()) return kRuntimeOwnedByAnotherUserText;
  return kVpnStateUnconfirmedRetryText;
}

// Raising the generation makes an answer still under way stale, so it cannot refill the fields.
// Whoever waits on that request is still released, as its body holds its own Completion.
void AppController::ClearSubscriptionState() {
  ++subscription_generation_;
  running_subscription_.reset();
  subscription_.reset();
  is_loading_subscription_ = false;
  subscription_message_.reset();
}

void AppController::SetSubscriptionRequiredIssue() {
  enrollment_issue_ = EnrollmentIssueCard(DeviceEnrollmentIssueKind::kSubscriptionRequired);
}

void AppController::ClearResolvedSubscriptionIssue(const Subscription& subscription) {
  if (subscription.status == SubscriptionStatus::kUnknown || !subscription.has_access) return;
  if (!enrollment_issue_ ||
      enrollment_issue_->kind != DeviceEnrollmentIssueKind::kSubscriptionRequired) {
    return;
  }
  enrollment_issue_.reset();
  if (last_diagnostic_error_ && last_diagnostic_error_->code() == "subscription_required") {
    last_diagnostic_error_.reset();
  }
  // The error state is lifted only when nothing else accounts for it: no message, no tunnel to
  // take down and no operation running.
  if (machine_.status() == VpnStatus::kError && !message_ && !RequiresExplicitDisconnect() &&
      !IsBusy()) {
    machine_.Transition(std::nullopt, VpnStatus::kDisconnected);
  }
}

QCoro::Task<> AppController::RefreshSubscription() {
  if (signing_out_) co_return;
  if (!profile_) {
    ClearSubscriptionState();
    Notify();
    co_return;
  }
  if (running_subscription_) {
    // Copied because the member is reset before the request's waiters are released.
    const Completion joined = *running_subscription_;
    co_await joined.Wait();
    co_return;
  }
  if (SubscriptionApiBlocked()) {
    subscription_message_ = SubscriptionApiBlockedMessage();
    Notify();
    co_return;
  }
  const int64_t generation = ++subscription_generation_;
  Completion done;
  running_subscription_ = done;
  is_loading_subscription_ = true;
  subscription_message_.reset();
  Notify();
  Detach(kAccountArea, RefreshSubscriptionBody(session_epoch_, SignedInUserId(), generation, done));
  co_await done.Wait();
}

QCoro::Task<> AppController::RefreshSubscriptionBody(int64_t epoch,
                                                     std::optional<std::string> user_id,
                                                     int64_t generation, Completion done) {
  // A reload with generation 5 is overtaken when a connection check takes 6: its answer is dropped
  // and the loading flag is left to the check.
  const auto current = [&] {
    return IsSameSession(epoch, user_id) && subscription_generation_ == generation;
  };
  std::exception_ptr failure;
  try {
    PhaseTrace(kAccountArea, kRefreshStage, "begin");
    const Stopwatch stopwatch(clock_);
    // Expiry is only noted in the handler, because co_await is not allowed inside a catch block.
    bool session_expired = false;
    try {
      std::optional<platform::SecretBytes> token = co_await store_.Token();
      if (current()) {
        if (!token || token->empty()) {
          PhaseTrace(kAccountArea, kRefreshStage, "skipped", "session_unavailable");
          // This also raises the generation, so current() is false from here on and the closing
          // block below is skipped; the loading flag and the running request are already cleared.
          ClearSubscriptionState();
          Notify();
        } else if (SubscriptionApiBlocked()) {
          PhaseTrace(kAccountArea, kRefreshStage, "deferred", "runtime_not_ready");
          subscription_message_ = SubscriptionApiBlockedMessage();
        } else {
          Subscription answer = co_await api_.Subscription(std::move(*token));
          if (current()) {
            subscription_ = answer;
            ClearResolvedSubscriptionIssue(answer);
            PhaseTrace(kAccountArea, kRefreshStage, "completed", std::nullopt,
                       stopwatch.ElapsedMs());
          }
        }
      }
    } catch (const ApiException& error) {
      FailureTrace(kAccountArea, kRefreshStage, std::current_exception(), stopwatch.ElapsedMs());
      if (current()) {
        if (error.IsUnauthorized()) {
          session_expired = true;
        } else {
          subscription_message_ = SubscriptionFailureText(error);
        }
      }
    } catch (...) {
      FailureTrace(kAccountArea, kRefreshStage, std::current_exception(), stopwatch.ElapsedMs());
      if (current()) subscription_message_ = kSubscriptionUnavailableText;
    }
    if (session_expired) {
      // The panel then shows the signed-out account.
      try {
        co_await ExpireLocalSession();
      } catch (...) {
      }
      Notify();
    }
    const bool still_current = current();
    PhaseTrace(kAccountArea, kRefreshStage, "finished",
               still_current ? "current_session" : "superseded");
    // A superseded reload leaves these fields alone, since they may by now describe a newer
    // request.
    if (still_current) {
      is_loading_subscription_ = false;
      running_subscription_.reset();
      Notify();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Settled on both paths, current or not; otherwise the caller and the ones that joined would
  // wait forever.
  if (failure) {
    done.Fail(failure);
  } else {
    done.Complete();
  }
}

// True lets the connection go on. The result stays false for a clear refusal and for a check whose
// session, generation or operation has moved on.
QCoro::Task<bool> AppController::CheckSubscriptionBeforeConnection(platform::SecretBytes token,
                                                                   VpnOperationId operation) {
  if (!profile_ || !machine_.Accepts(operation)) co_return false;
  const int64_t epoch = session_epoch_;
  const std::optional<std::string> user_id = SignedInUserId();
  const int64_t generation = ++subscription_generation_;
  Completion done;
  running_subscription_ = done;
  is_loading_subscription_ = true;
  subscription_message_.reset();
  PhaseTrace(kAccountArea, kPreflightStage, "begin");
  Notify();

  // Kept apart from the operation test below: when the connection is cancelled but the session is
  // unchanged, the loading flag still has to be cleared at the end.
  const auto session_current = [&] {
    return IsSameSession(epoch, user_id) && subscription_generation_ == generation;
  };
  const auto current = [&] { return session_current() && machine_.Accepts(operation); };
  const Stopwatch stopwatch(clock_);
  bool may_go_on = false;
  std::optional<ApiException> refusal;
  try {
    Subscription answer = co_await api_.Subscription(std::move(token));
    if (current()) {
      subscription_ = answer;
      ClearResolvedSubscriptionIssue(answer);
      const int64_t elapsed = stopwatch.ElapsedMs();
      // Tested before has_access: an unknown status with has_access false lets the connection go
      // on instead of counting as a denial.
      if (answer.status == SubscriptionStatus::kUnknown) {
        PhaseTrace(kAccountArea, kPreflightStage, "completed", "access_unknown", elapsed);
        may_go_on = true;
      } else if (answer.has_access) {
        PhaseTrace(kAccountArea, kPreflightStage, "completed", "access_allowed", elapsed);
        may_go_on = true;
      } else {
        PhaseTrace(kAccountArea, kPreflightStage, "completed", "access_denied", elapsed);
        if (machine_.Transition(operation, VpnStatus::kError)) {
          message_.reset();
          SetSubscriptionRequiredIssue();
          last_diagnostic_error_ = DiagnosticError({.code = "subscription_required",
                                                    .domain = "api",
                                                    .operation = operation_name_,
                                                    .stage = "enrollment"});
        }
      }
    }
  } catch (const ApiException& error) {
    FailureTrace(kAccountArea, kPreflightStage, std::current_exception(), stopwatch.ElapsedMs());
    if (current()) {
      if (IsServiceSubscriptionRefusal(error)) {
        // Kept until the handler has ended, like the expired session in the reload; may_go_on
        // stays false.
        refusal = error;
      } else {
        subscription_message_ = SubscriptionFailureText(error);
        may_go_on = true;
      }
    }
  } catch (...) {
    FailureTrace(kAccountArea, kPreflightStage, std::current_exception(), stopwatch.ElapsedMs());
    if (current()) {
      subscription_message_ = kSubscriptionUnavailableText;
      may_go_on = true;
    }
  }
  if (refusal) {
    try {
      co_await HandleDeviceEnrollmentError(*refusal, IdentityWasReset::kNo, operation);
    } catch (...) {
      // Only traced, so that the clean-up below still runs and releases the waiters.
      FailureTrace(kAccountArea, kPreflightStage, std::current_exception(), std::nullopt);
    }
  }

  const bool still_current = session_current();
  PhaseTrace(kAccountArea, kPreflightStage, "finished",
             still_current ? "current_session" : "superseded");
  if (still_current) {
    is_loading_subscription_ = false;
    running_subscription_.reset();
    Notify();
  }
  done.Complete();
  co_return may_go_on;
}

// Moves an operation still in kPreparing to a resting state. One that the check already moved to
// kError fails the first test and is left alone.
QCoro::Task<> AppController::FinishAbandonedSubscriptionPreflight(VpnOperationId operation) {
  if (machine_.active_operation() != operation || machine_.status() != VpnStatus::kPreparing) {
    co_return;
  }
  // kDisconnected stands only if nothing suggests a tunnel. Retained protection that blocks
  // traffic gives kBlocked; an active protocol, an unverified runtime or another user's runtime
  // gives kError, since none of them shows that the tunnel is down.
  VpnStatus status = VpnStatus::kDisconnected;
  if (RequiresExplicitDisconnect()) {
    status = RetainedProtectionBlocksTraffic() ? VpnStatus::kBlocked : VpnStatus::kError;
  } else if (active_protocol_ || runtime_verification_pending_ || RuntimeOwnedByAnotherUser()) {
    status = VpnStatus::kError;
  }
  machine_.Transition(operation, status);
  Notify();
}

// An empty string stands for no message.
QString AppController::subscriptionMessageText() const {
  return subscription_message_ ? QString::fromStdString(*subscription_message_) : QString();
}

}  // namespace kivovpn::app
