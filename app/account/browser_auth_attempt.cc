/*
 * Carries one sign-in from the listening server to a single outcome. Requests go through Answer to
 * Check, and an accepted callback settles the outcome only after its page has been sent. The
 * deadline, Cancel, a server failure and the destructor all go through Fail instead. finished_
 * marks that the attempt no longer takes callbacks, while outcome_->done marks that the waiters
 * have their answer; between the two, a failure can still win.
 */
#include "app/account/browser_auth_attempt.h"

#include <span>
#include <utility>

#include "app/account/browser_auth_page.h"
#include "app/account/browser_callback.h"

namespace kivovpn::app {

// The server's handlers and the timer hold this pointer, so the object must stay where it is.
// port_ is read from server_, and redirect_uri_ is made from port_, so the members must stay
// declared in that order.
BrowserAuthAttempt::BrowserAuthAttempt(std::unique_ptr<LoopbackServer> server,
                                       platform::SecretBytes state, platform::SecretBytes verifier,
                                       std::string challenge, std::chrono::milliseconds budget,
                                       BrowserAuthPageTexts texts, TimerService& timers)
    : timers_(timers),
      server_(std::move(server)),
      port_(server_->port()),
      redirect_uri_(BrowserAuthRedirectUri(port_)),
      state_(std::move(state)),
      verifier_(std::move(verifier)),
      challenge_(std::move(challenge)),
      texts_(std::move(texts)) {
  server_->Serve({
      .request = [this](const LoopbackRequest& request,
                        std::string_view peer) { return Answer(request, peer); },
      .unreadable = [this] { return Page(400, BrowserAuthPageKind::kInvalid); },
      .failed = [this] { Fail(kBrowserAuthCallbackUnavailable); },
  });
  deadline_ = timers_.SingleShot(budget, [this] { Fail(kBrowserAuthTimeout); });
}

BrowserAuthAttempt::~BrowserAuthAttempt() { Fail(kBrowserAuthCanceled); }

platform::SecretBytes BrowserAuthAttempt::AuthorizationUri(std::string_view endpoint,
                                                           std::string_view client_id) const {
  const platform::SecretBytes& given_state = state();
  return BuildAuthorizationUri(endpoint, client_id, redirect_uri_,
                               std::span<const uint8_t>(given_state.data(), given_state.size()),
                               code_challenge());
}

const platform::SecretBytes& BrowserAuthAttempt::code_verifier() const {
  if (!verifier_) throw BrowserAuthException(kBrowserAuthCanceled);
  return *verifier_;
}

const platform::SecretBytes& BrowserAuthAttempt::state() const {
  if (!state_) throw BrowserAuthException(kBrowserAuthCanceled);
  return *state_;
}

const std::string& BrowserAuthAttempt::code_challenge() const {
  if (!challenge_) throw BrowserAuthException(kBrowserAuthCanceled);
  return *challenge_;
}

QCoro::Task<platform::SecretBytes> BrowserAuthAttempt::Result() const {
  // The local pointer keeps the outcome alive if the attempt is destroyed during the wait; no
  // member may be used after it.
  const std::shared_ptr<Outcome> outcome = outcome_;
  co_await outcome->done.Wait();
  // A copy: a co_return of the shared code would move it away from the waiters after this one.
  platform::SecretBytes code = outcome->code;
  co_return code;
}

void BrowserAuthAttempt::Cancel() { Fail(kBrowserAuthCanceled); }

LoopbackReply BrowserAuthAttempt::Page(int status, BrowserAuthPageKind kind) const {
  LoopbackReply reply;
  reply.status = status;
  reply.page = BrowserAuthPage(texts_, kind);
  return reply;
}

LoopbackReply BrowserAuthAttempt::Answer(const LoopbackRequest& request,
                                         std::string_view peer_address) {
  try {
    return Check(request, peer_address);
  } catch (...) {
    // A check that throws still gets a page: 410 if the attempt has finished, 400 if it is open.
    return Page(finished_ ? 410 : 400, BrowserAuthPageKind::kInvalid);
  }
}

LoopbackReply BrowserAuthAttempt::Check(const LoopbackRequest& request,
                                        std::string_view peer_address) {
  if (finished_) return Page(410, BrowserAuthPageKind::kInvalid);
  if (!state_) return Page(400, BrowserAuthPageKind::kInvalid);
  BrowserCallbackVerdict verdict = CheckBrowserCallback(
      request, peer_address, port_, std::span<const uint8_t>(state_->data(), state_->size()));
  // An invalid request leaves finished_ and the deadline alone, so a stray one can't end the
  // sign-in and the real callback can still arrive.
  if (verdict.outcome == BrowserCallbackOutcome::kInvalid) {
    LoopbackReply reply = Page(verdict.status, BrowserAuthPageKind::kInvalid);
    reply.allow_get = verdict.allow_get;
    return reply;
  }
  // Set before the page goes out, so a second callback meanwhile gets 410. The deadline is
  // canceled too, so a slow send can't turn an accepted callback into a timeout.
  finished_ = true;
  timers_.Cancel(deadline_);
  const bool denied = verdict.outcome == BrowserCallbackOutcome::kDenied;
  LoopbackReply reply =
      Page(200, denied ? BrowserAuthPageKind::kDenied : BrowserAuthPageKind::kReceived);
  // Settled once the page is out and the server closed; a cancel or a failure that comes first
  // wins.
  reply.after = [this, denied, code = std::move(verdict.code)]() mutable {
    CloseServer();
    if (outcome_->done.done()) return;
    if (denied) {
      // Only a denial drops the proofs here. After a success they stay, since the verifier is
      // still needed to exchange the code.
      DiscardProofs();
      outcome_->done.Fail(std::make_exception_ptr(BrowserAuthException(kBrowserAuthDenied)));
    } else {
      // Stored before Complete, so that a waiter that wakes finds the code in place.
      outcome_->code = std::move(code);
      outcome_->done.Complete();
    }
  };
  return reply;
}

// Can be called repeatedly: the first settled outcome stays. After a success it still closes the
// server and discards the proofs, but the waiters keep their code.
void BrowserAuthAttempt::Fail(const std::string& code) {
  if (!finished_) {
    finished_ = true;
    timers_.Cancel(deadline_);
  }
  // The server and proofs go before the outcome fails, so a waiter reacting to the failure finds
  // the attempt already shut down.
  CloseServer();
  DiscardProofs();
  if (!outcome_->done.done()) {
    outcome_->done.Fail(std::make_exception_ptr(BrowserAuthException(code)));
  }
}

void BrowserAuthAttempt::CloseServer() {
  if (server_ && !server_->closed()) server_->Close();
}

void BrowserAuthAttempt::DiscardProofs() {
  state_.reset();
  verifier_.reset();
  challenge_.reset();
}

}  // namespace kivovpn::app
