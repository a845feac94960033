// The vocabulary that a service and its manager share: states, controls, accepted-control flags
// and the status record that a service reports and its callers query.
#pragma once

#include <cstdint>

namespace kivovpn::platform {

// Service types.
inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;

// States.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServiceContinuePending = 5;
inline constexpr uint32_t kServicePausePending = 6;
inline constexpr uint32_t kServicePaused = 7;

// Controls. User-defined controls are kServiceControlFirstUser to kServiceControlLastUser.
inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlPause = 2;
inline constexpr uint32_t kServiceControlContinue = 3;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;
inline constexpr uint32_t kServiceControlFirstUser = 128;
inline constexpr uint32_t kServiceControlLastUser = 255;

// Accepted-control flags of a status.
inline constexpr uint32_t kServiceAcceptStop = 0x1;
inline constexpr uint32_t kServiceAcceptPauseContinue = 0x2;
inline constexpr uint32_t kServiceAcceptShutdown = 0x4;

// What a service reports and what a query returns. process_id is the service process's id while
// it runs and 0 once it is stopped; the manager fills it in, whatever the service reported.
struct ServiceStatus {
  uint32_t service_type = kServiceWin32OwnProcess;
  uint32_t current_state = kServiceStopped;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  uint32_t process_id = 0;
  bool operator==(const ServiceStatus&) const = default;
};

}  // namespace kivovpn::platform
