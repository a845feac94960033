/*
 * Prepares a sign-in attempt in a fixed order: secrets first, then the listening server, then the
 * time left, and last the attempt that takes them all over. The caller sees each failure as a
 * BrowserAuthException, whichever step it came from.
 */
#include "app/account/browser_auth.h"

#include <utility>

#include "app/account/browser_auth_page.h"

namespace kivovpn::app {

BrowserAuth::BrowserAuth(TimerService& timers, const Clock& clock, RandomSource& random)
    : timers_(timers), clock_(clock), random_(random), texts_(DefaultBrowserAuthPageTexts()) {}

std::unique_ptr<BrowserAuthAttempt> BrowserAuth::Start() {
  // Read before any work, so setup counts against the budget: if drawing and binding take 250 ms,
  // the attempt gets 599750 ms.
  const int64_t started_ms = clock_.MonotonicMilliseconds();
  try {
    platform::SecretBytes state;
    platform::SecretBytes verifier;
    if (!DrawBrowserAuthSecret(random_, state) || !DrawBrowserAuthSecret(random_, verifier)) {
      throw BrowserAuthException(kBrowserAuthCallbackUnavailable);
    }
    std::unique_ptr<LoopbackServer> server = LoopbackServer::Listen(timers_);
    if (!server) throw BrowserAuthException(kBrowserAuthCallbackUnavailable);
    const std::chrono::milliseconds remaining =
        std::chrono::milliseconds(kBrowserAuthBudget) -
        std::chrono::milliseconds(clock_.MonotonicMilliseconds() - started_ms);
    if (remaining <= std::chrono::milliseconds::zero()) {
      server->Close();
      throw BrowserAuthException(kBrowserAuthTimeout);
    }
    if (server->port() < 1024) {
      server->Close();
      throw BrowserAuthException(kBrowserAuthCallbackUnavailable);
    }
    // Computed in its own statement because the verifier is moved away in the next one, where the
    // order of argument evaluation isn't fixed.
    std::string challenge = PkceChallenge(verifier);
    return std::make_unique<BrowserAuthAttempt>(std::move(server), std::move(state),
                                                std::move(verifier), std::move(challenge),
                                                remaining, texts_, timers_);
  } catch (const BrowserAuthException&) {
    // Rethrown as it is, or the handler below would turn a timeout into
    // browser_auth_callback_unavailable.
    throw;
  } catch (...) {
    throw BrowserAuthException(kBrowserAuthCallbackUnavailable);
  }
}

}  // namespace kivovpn::app
