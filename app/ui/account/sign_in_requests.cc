/*
 * Keeps one open sign-in request per controller and turns the dialog's answer into the end of a
 * run its callers await. Show merges into the registered request or creates one, starts Run
 * detached and emits opened. Run waits for finish() or the request's destruction, unregisters it,
 * schedules its deletion and, after a yes, emits signedIn and connects if resuming was asked. Two
 * completions carry this: answered_ wakes Run, and completion_ releases the waiting Show calls
 * once Run has ended.
 */
#include "app/ui/account/sign_in_requests.h"

#include <QHash>
#include <exception>
#include <utility>

#include "app/core/qml_operation.h"
#include "app/runtime/detach.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/guarded_connect.h"

namespace kivovpn::app::ui {

namespace {

constexpr char kSignInArea[] = "account";

// One open request per controller, for the whole process (every engine's singleton shares it).
QHash<AppController*, QPointer<SignInRequest>>& Registry() {
  static QHash<AppController*, QPointer<SignInRequest>> registry;
  return registry;
}

// Removes `controller`'s entry only while it is still `request` (or its request went).
void Unregister(AppController* controller, const SignInRequest* request) {
  auto& registry = Registry();
  const auto entry = registry.constFind(controller);
  if (entry == registry.constEnd()) return;
  // Only addresses are compared, so `request` may already be destroyed. An old run that ends after
  // a new request was registered for the same controller leaves the new entry alone.
  if (entry->isNull() || entry->data() == request) registry.remove(controller);
}

// A free function with its own copies: the request may be destroyed during the wait, and the
// answer stays readable.
QCoro::Task<bool> AwaitAnswer(Completion answered, std::shared_ptr<bool> answer) {
  co_await answered.Wait();
  const bool value = *answer;
  co_return value;
}

// Signed out with nothing else in the way: the dialog is then the only way on.
bool SignInIsTheOnlyWayOn(const AppController& controller) {
  return controller.initialized() && !controller.profile() &&
         !controller.runtimeVerificationPending() && !controller.RequiresExplicitDisconnect() &&
         !controller.RuntimeOwnedByAnotherUser() && !controller.IsBusy();
}

}  // namespace

SignInRequest::SignInRequest(AppController& controller, bool authentication_required,
                             bool resume_connection, QObject* parent)
    : QObject(parent),
      controller_(&controller),
      authentication_required_(authentication_required),
      resume_connection_(resume_connection) {}

SignInRequest::~SignInRequest() { answered_.Complete(); }

void SignInRequest::finish(bool signed_in) {
  if (answered_.done()) return;
  *answer_ = signed_in;
  // The answer is written first, since completing lets AwaitAnswer go on and read it.
  answered_.Complete();
}

void SignInRequest::Merge(bool authentication_required, bool resume_connection) {
  const bool resume = resume_connection_ || resume_connection;
  const bool required = authentication_required_ || authentication_required;
  // Flags only ever turn on: resume alone merged with required alone gives both, and one
  // changed().
  if (resume == resume_connection_ && required == authentication_required_) return;
  resume_connection_ = resume;
  authentication_required_ = required;
  emit changed();
}

QCoro::Task<bool> SignInRequest::Answer() const { return AwaitAnswer(answered_, answer_); }

SignInRequests::SignInRequests(QObject* parent) : QObject(parent) {}

QCoro::Task<> SignInRequests::Show(AppController& controller, bool authentication_required,
                                   bool resume_connection) {
  if (controller.saved_session_verification_pending()) {
    co_await controller.RetrySavedSessionVerification();
    co_return;
  }
  if (SignInIsTheOnlyWayOn(controller)) authentication_required = true;
  Completion completion;
  if (SignInRequest* open = requestFor(&controller)) {
    open->Merge(authentication_required, resume_connection);
    completion = open->completion();
  } else {
    auto* request = new SignInRequest(controller, authentication_required, resume_connection, this);
    Registry().insert(&controller, request);
    // The entry goes with its controller.
    ConnectGuarded(&controller, &QObject::destroyed, request, {kSignInArea},
                   [key = &controller, request] { Unregister(key, request); });
    completion = request->completion();
    // The lambda takes parameters, not captures: they live in the coroutine's frame, while
    // captures would go with the temporary lambda.
    Detach(kSignInArea, [](QCoro::Task<> run, Completion completion) -> QCoro::Task<> {
      try {
        co_await std::move(run);
      } catch (...) {
        completion.Fail(std::current_exception());
        co_return;
      }
      completion.Complete();
    }(Run(request), completion));
    // Emitted last, so a slot that answers at once or calls requestFor finds the entry and the run
    // in place.
    emit opened(request);
  }
  co_await completion.Wait();
}

QCoro::QmlTask SignInRequests::show(AppController* controller, bool authenticationRequired,
                                    bool resumeConnection) {
  if (!controller) return QmlOperation(*this, kSignInArea, []() -> QCoro::Task<> { co_return; }());
  return QmlOperation(*this, kSignInArea,
                      Show(*controller, authenticationRequired, resumeConnection));
}

bool SignInRequests::isOpen(AppController* controller) const {
  return requestFor(controller) != nullptr;
}

bool SignInRequests::merge(AppController* controller, bool authenticationRequired,
                           bool resumeConnection) {
  // Unlike Show, this takes the flags as given and does not turn required on when the dialog is
  // the only way on.
  SignInRequest* open = requestFor(controller);
  if (!open) return false;
  open->Merge(authenticationRequired, resumeConnection);
  return true;
}

SignInRequest* SignInRequests::requestFor(AppController* controller) const {
  return Registry().value(controller).data();
}

QCoro::Task<> SignInRequests::Run(QPointer<SignInRequest> request) {
  // Both are taken before the first wait, after which the request or the controller may be gone;
  // from then on they only serve to find the entry.
  AppController* const key = request->controller();
  const SignInRequest* const identity = request.data();
  // The entry goes on every end of the run, before the request does.
  struct Leave {
    AppController* key;
    const SignInRequest* identity;
    ~Leave() { Unregister(key, identity); }
  } leave{key, identity};
  const bool signed_in = co_await request->Answer();
  // Unregistered before signedIn and QuickConnect, so a request made during either opens a dialog
  // of its own; Leave then finds that newer entry and keeps it.
  Unregister(key, identity);
  if (!request) co_return;
  const QPointer<AppController> controller = request->controller();
  const bool resume = request->resumeConnection();
  // Deletion waits for the event loop, so signedIn can still be emitted below; after that nothing
  // here touches the request.
  request->deleteLater();
  if (!signed_in) co_return;
  emit request->signedIn();
  if (resume && controller) co_await controller->QuickConnect();
}

}  // namespace kivovpn::app::ui
