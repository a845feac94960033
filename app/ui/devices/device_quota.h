// The devices page's quota card as numbers: how many places are left, whether the limit is
// reached, and how full the bar stands.
#pragma once

#include <cstdint>

namespace kivovpn::app::ui {

struct DeviceQuota {
  int64_t count = 0;
  int64_t limit = 0;
  // Never below 0: an account over its limit has no place left either.
  int64_t free_places = 0;
  bool limit_reached = true;
  // The bar's fill, 0 to 1; empty when the limit is below 1.
  double bar_value = 0;

  bool operator==(const DeviceQuota&) const = default;
};

DeviceQuota ComputeDeviceQuota(int64_t count, int64_t limit);

}  // namespace kivovpn::app::ui
