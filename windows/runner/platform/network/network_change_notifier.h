// Interface change notifications (NotifyIpInterfaceChange): a callback for every change of the
// network interfaces of the calling thread's namespace, run on a thread of the notification's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "windows/runner/platform/network/network_interfaces.h"

namespace kivovpn::platform {

// The MIB notification types, with their Windows numbers.
enum class NetworkChangeKind : uint8_t {
  kParameterChange = 0,
  kAddInstance = 1,
  kDeleteInstance = 2,
};

struct NetworkChange {
  IpFamily family = IpFamily::kIpv4;
  uint32_t interface_index = 0;  // also the interface's LUID
  NetworkChangeKind kind = NetworkChangeKind::kParameterChange;
};

// The callback runs on the notification's thread, one call at a time, and must not throw (an
// exception is swallowed there) nor destroy its own notification.
using NetworkChangeCallback = std::function<void(const NetworkChange&)>;

// Registered from Start until destruction. No initial notification is given.
class NetworkChangeNotification {
 public:
  // `family` empty means both (AF_UNSPEC): a change then gives one call per family, IPv4 first.
  // Empty with the error when the notification cannot be set up.
  static std::unique_ptr<NetworkChangeNotification> Start(std::optional<IpFamily> family,
                                                          NetworkChangeCallback callback,
                                                          uint32_t& error);
  // Cancels: returns once no callback runs and none will run again (CancelMibChangeNotify2).
  ~NetworkChangeNotification();
  NetworkChangeNotification(const NetworkChangeNotification&) = delete;
  NetworkChangeNotification& operator=(const NetworkChangeNotification&) = delete;

 private:
  struct Listener;
  explicit NetworkChangeNotification(std::unique_ptr<Listener> listener);

  std::unique_ptr<Listener> listener_;
};

}  // namespace kivovpn::platform
