// The browser sign-in's starting point, one per application: draws the proofs, binds the
// loopback server and hands out an attempt with what is left of the 600 s budget. (The S256
// challenge of a verifier is PkceChallenge, browser_auth_secret.h.)
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "app/account/browser_auth_attempt.h"
#include "app/account/browser_auth_secret.h"
#include "app/runtime/clock.h"
#include "app/runtime/timer_service.h"
#include "app/texts/app_strings.h"

namespace kivovpn::app {

inline constexpr std::chrono::seconds kBrowserAuthBudget{600};

class BrowserAuth {
 public:
  BrowserAuth(TimerService& timers, const Clock& clock,
              RandomSource& random = SecureRandomSource());

  // The pages' texts for the next attempts (French until set).
  void SetPageTexts(BrowserAuthPageTexts texts) { texts_ = std::move(texts); }
  const BrowserAuthPageTexts& page_texts() const { return texts_; }

  // A new attempt, waiting for its callback; throws BrowserAuthException
  // browser_auth_callback_unavailable (no random bytes, no server, a port below 1024) or
  // browser_auth_timeout (the budget spent before the server was ready).
  std::unique_ptr<BrowserAuthAttempt> Start();

 private:
  TimerService& timers_;
  const Clock& clock_;
  RandomSource& random_;
  BrowserAuthPageTexts texts_;
};

}  // namespace kivovpn::app
