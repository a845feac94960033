/*
 * Turns a device count and its limit into free places, from which limit_reached follows.
 */
#include "app/ui/devices/device_quota.h"

#include <algorithm>

namespace kivovpn::app::ui {

DeviceQuota ComputeDeviceQuota(int64_t count, int64_t limit) {
  DeviceQuota quota;
  quota.count = count;
  quota.limit = limit;
  quota.free_places = count < limit ? limit - count : 0;
  quota.limit_reached = quota.free_places == 0;
  // Testing the limit first avoids a division by zero; 7 of 5 is held at 1.
  quota.bar_value =
      limit < 1 ? 0.0
                : std::clamp(static_cast<double>(count) / static_cast<double>(limit), 0.0, 1.0);
  return quota;
}

}  // namespace kivovpn::app::ui
