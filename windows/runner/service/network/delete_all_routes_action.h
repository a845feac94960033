// Clears the routes a VPN interface still holds from an earlier session before the tunnel's own
// are added: one `ip route delete` per route, multicast and link-local ones kept.
#pragma once

#include <cstdint>

#include "windows/runner/service/network/action.h"

namespace kivovpn::network {

class ActionDeleteAllRoutesOnInterface : public Action {
 public:
  explicit ActionDeleteAllRoutesOnInterface(uint32_t interface_index)
      : interface_index_(interface_index) {}

  // "cannot enumerate IPv4 routes on VPN interface" when the routes cannot be read, "cannot clear
  // stale routes from VPN interface" when one of them cannot be deleted.
  ActionResult Execute(std::ostream& log) override;
  // "ActionDeleteAllRoutesOnInterface iface_index=<index>".
  std::string ToString() const override;

 private:
  uint32_t interface_index_;
};

}  // namespace kivovpn::network
