// While a scope is alive on a thread, NetworkProtection::Remove on that thread keeps the filters:
// the idle procedure disconnects the tunnels without taking the prepared protection away.
#pragma once

namespace kivovpn::protection {

class KeepProtectionScope {
 public:
  KeepProtectionScope();
  ~KeepProtectionScope();
  KeepProtectionScope(const KeepProtectionScope&) = delete;
  KeepProtectionScope& operator=(const KeepProtectionScope&) = delete;

  // The calling thread's depth.
  static int Depth();
};

}  // namespace kivovpn::protection
