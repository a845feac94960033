// The OpenVPN engine's one status code: the process's current code, on the vocabulary of
// openvpn_status_words.h.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "windows/runner/common/diagnostic_words/openvpn_status_words.h"

namespace kivovpn::openvpn {

// The engine's current status: one per engine, set by the broker thread and by the session's
// worker, read by the replies. A set on a thread bound to a session's progress record
// (network::ActiveEngineProgress) also records the code there as the first and last error.
class OpenVpnStatus {
 public:
  void Set(std::string_view code);
  std::string Last() const;

 private:
  mutable std::mutex mutex_;
  std::string code_{kConnectionFailed};
};

// The engine's error (an event name or a final status name, and its message) as a status code.
std::string_view MapEngineError(std::string_view name, std::string_view message);

}  // namespace kivovpn::openvpn
