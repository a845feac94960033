// What a failed proof of the saved token means: the service's own refusal of it (the user is
// signed out and the token erased), or a verification still pending with the text that says why.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace kivovpn::app {

struct SavedSessionFailure {
  bool rejected = false;
  // The saved-session message while the verification stays pending; none when rejected.
  std::optional<std::string> message;
};

SavedSessionFailure ClassifySavedSessionFailure(const std::exception_ptr& failure);

}  // namespace kivovpn::app
