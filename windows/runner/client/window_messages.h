// The messages that worker threads and system notifications post to the main window; its
// handlers run them on the main thread. The numbers are those of the window messages they stand
// for, so they read the same in logs and traces on every platform.
#pragma once

#include <cstdint>

namespace kivovpn::client {

inline constexpr uint32_t kWmApp = 0x8000;
inline constexpr uint32_t kNetworkAvailableMessage = kWmApp + 41;   // 0x8029
inline constexpr uint32_t kBrokerResultsMessage = kWmApp + 42;      // 0x802A
inline constexpr uint32_t kUpdateResultsMessage = kWmApp + 43;      // 0x802B
inline constexpr uint32_t kStoreResultsMessage = kWmApp + 44;       // 0x802C
inline constexpr uint32_t kTrustResultsMessage = kWmApp + 45;       // 0x802D
inline constexpr uint32_t kQuitMessage = kWmApp + 98;               // 0x8062

// The main window as a worker thread holds it. Posting never blocks and may come from any
// thread; once the window is gone a post does nothing and answers false, so a result that
// arrives after its channel is gone is dropped.
class WindowMessageTarget {
 public:
  virtual ~WindowMessageTarget() = default;
  virtual bool Post(uint32_t message) = 0;
};

}  // namespace kivovpn::client
