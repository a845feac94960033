// The service side of the service manager: the dispatcher that a service program runs from its
// main thread, the control handler it registers and the status reports it sends to the manager.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/services/service_status.h"

namespace kivovpn::platform {

// The service's entry. Its arguments are the service name followed by the start arguments.
using ServiceMainFunction = std::function<void(const std::vector<std::string>& arguments)>;

// Called on the dispatcher's thread, one control at a time; its return value (kErrorSuccess,
// kErrorServiceCannotAcceptCtrl, kErrorBusy, ...) is what the sender of the control receives.
using ServiceControlHandler = std::function<uint32_t(uint32_t control, uint32_t event_type)>;

// Opaque; valid from its registration until the dispatcher returns. Null stands for none.
class ServiceStatusTarget;
using ServiceStatusHandle = ServiceStatusTarget*;

// Connects the program to the manager that started it, runs `service_main` on a thread of its
// own and serves controls on the calling thread until the service reports kServiceStopped (and
// its main has returned) or the manager goes away; then true. A program that the manager did not
// start gets false with kErrorFailedServiceControllerConnect as the thread's last error. One
// dispatcher per process (a second call fails with kErrorServiceAlreadyRunning).
bool StartServiceDispatcher(std::string_view service_name, ServiceMainFunction service_main);

// Registers the control handler of the running dispatcher's service (the name is not compared:
// a program runs exactly one service). Null, with the last error set to
// kErrorFailedServiceControllerConnect, when no dispatcher runs; a later call replaces the handler.
ServiceStatusHandle RegisterServiceControlHandler(std::string_view service_name,
                                                  ServiceControlHandler handler);

// Sends a status report to the manager. False, with the last error set, for a null handle
// (kErrorInvalidHandle), a state outside kServiceStopped..kServicePaused (kErrorInvalidData) or a
// manager that went away (kErrorBrokenPipe). Reporting kServiceStopped ends the dispatcher's
// control loop once the service main returns.
bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

// The name of the environment variable that carries the control channel to a started service.
inline constexpr std::string_view kServiceControlFdVariable = "KIVOVPN_SERVICE_CONTROL_FD";

}  // namespace kivovpn::platform
