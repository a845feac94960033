// Power broadcasts of the desktop session, what WM_POWERBROADCAST is on Windows: the computer
// suspends or has resumed. The codes are those of the broadcasts, so the window's handling reads
// the same on every system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace kivovpn::client {

inline constexpr uint32_t kPowerSuspend = 4;            // PBT_APMSUSPEND
inline constexpr uint32_t kPowerResumeStandby = 6;      // PBT_APMRESUMESTANDBY
inline constexpr uint32_t kPowerResumeSuspend = 7;      // PBT_APMRESUMESUSPEND
inline constexpr uint32_t kPowerStatusChange = 10;      // PBT_APMPOWERSTATUSCHANGE
inline constexpr uint32_t kPowerResumeAutomatic = 18;   // PBT_APMRESUMEAUTOMATIC

// Whether a broadcast tells that the computer has resumed.
constexpr bool IsResumeBroadcast(uint32_t code) {
  return code == kPowerResumeAutomatic || code == kPowerResumeSuspend ||
         code == kPowerResumeStandby;
}

// The broadcast of logind's PrepareForSleep signal: true before sleeping, false after waking.
constexpr uint32_t PowerBroadcastFromPrepareForSleep(bool going_to_sleep) {
  return going_to_sleep ? kPowerSuspend : kPowerResumeAutomatic;
}

using PowerBroadcastHandler = std::function<void(uint32_t code)>;

// Delivers broadcasts on the main thread from Start until it is destroyed.
class PowerNotifier {
 public:
  virtual ~PowerNotifier() = default;
  // False when the session has no source of power events (no system bus): the program then runs
  // without them.
  virtual bool Start(PowerBroadcastHandler handler) = 0;
};

// logind's PrepareForSleep signal on the system bus.
std::unique_ptr<PowerNotifier> CreateLogindPowerNotifier();

}  // namespace kivovpn::client
