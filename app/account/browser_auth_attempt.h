// One browser sign-in attempt: the loopback server the portal sends the browser back to, the
// proofs (state, PKCE verifier and challenge), the deadline, and the one-shot result that yields
// the authorization code or fails with a BrowserAuthException. All on the UI thread.
#pragma once

#include <QCoro/QCoroTask>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/browser_auth_exception.h"
#include "app/account/browser_auth_page.h"
#include "app/account/browser_auth_uri.h"
#include "app/account/loopback_server.h"
#include "app/runtime/completion.h"
#include "app/runtime/timer_service.h"
#include "app/texts/app_strings.h"
#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::app {

class BrowserAuthAttempt {
 public:
  // Made by BrowserAuth::Start: serves `server` from now on, and fails with browser_auth_timeout
  // once `budget` has passed.
  BrowserAuthAttempt(std::unique_ptr<LoopbackServer> server, platform::SecretBytes state,
                     platform::SecretBytes verifier, std::string challenge,
                     std::chrono::milliseconds budget, BrowserAuthPageTexts texts,
                     TimerService& timers);
  // Closes the server; a result still open fails with browser_auth_canceled.
  ~BrowserAuthAttempt();
  BrowserAuthAttempt(const BrowserAuthAttempt&) = delete;
  BrowserAuthAttempt& operator=(const BrowserAuthAttempt&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/auth/callback", used verbatim in the authorization URI and the
  // exchange.
  const std::string& redirect_uri() const { return redirect_uri_; }

  // The URI to open in the browser; throws std::invalid_argument for an endpoint of another form
  // (see BuildAuthorizationUri), BrowserAuthException browser_auth_canceled once the proofs are
  // discarded.
  platform::SecretBytes AuthorizationUri(std::string_view endpoint,
                                         std::string_view client_id = kDesktopClientId) const;

  // The proofs; each throws BrowserAuthException browser_auth_canceled once discarded.
  const platform::SecretBytes& code_verifier() const;
  const platform::SecretBytes& state() const;
  const std::string& code_challenge() const;

  // The authorization code, or the attempt's failure. Any number of waiters, before or after it
  // settled.
  QCoro::Task<platform::SecretBytes> Result() const;

  // Fails the attempt with browser_auth_canceled; the server is closed when this returns.
  void Cancel();

  bool finished() const { return finished_; }

  // The answer to one request of the loopback server (the server's handler, public for tests
  // of the callback rules that need no socket).
  LoopbackReply Answer(const LoopbackRequest& request, std::string_view peer_address);

 private:
  struct Outcome {
    Completion done;
    platform::SecretBytes code;
  };

  LoopbackReply Page(int status, BrowserAuthPageKind kind) const;
  // The callback's checks; a failure on the way is Answer's to turn into the invalid page.
  LoopbackReply Check(const LoopbackRequest& request, std::string_view peer_address);
  void Fail(const std::string& code);
  void CloseServer();
  void DiscardProofs();

  TimerService& timers_;
  std::unique_ptr<LoopbackServer> server_;
  uint16_t port_;
  std::string redirect_uri_;
  std::optional<platform::SecretBytes> state_;
  std::optional<platform::SecretBytes> verifier_;
  std::optional<std::string> challenge_;
  BrowserAuthPageTexts texts_;
  TimerId deadline_ = 0;
  bool finished_ = false;
  // Shared with the waiters, who may outlive the attempt.
  std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
};

}  // namespace kivovpn::app
