// The process-wide mode of kivovpn-service: whether this process serves as the service, as a
// broker, or not privileged at all. Set once by the mode that runs; read from any thread.
#pragma once

namespace kivovpn::service {

enum class ProcessMode : int {
  kNotPrivileged = 0,  // initial; kept by the install, uninstall and tunnel-service modes
  kBroker = 1,         // set by the broker after its elevation test
  kService = 2,        // set by the service right after registering its control handler
};

// Records the mode; only the first call of the process counts, later calls are ignored.
void SetProcessMode(ProcessMode mode);

ProcessMode GetProcessMode();

// True for the broker and the service.
bool IsPrivilegedProcess();

// True for the service.
bool IsServiceMode();

}  // namespace kivovpn::service
