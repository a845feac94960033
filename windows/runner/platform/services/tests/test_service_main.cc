// A small service program for the service manager's tests: it runs the dispatcher, reports
// running, answers stop and user controls, and stops with the exit codes its arguments name.
//   --no-stop            accepts no stop control (user control 132 stops it instead)
//   --exit-code=N        the Win32 exit code it stops with
//   --service-code=N     the service-specific exit code it stops with
//   --crash-once=PATH    ends without a stop report after running, when PATH does not exist yet
//                        (and creates it), so that its next start runs normally; that run
//                        creates PATH.stays before its first report
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/services/service_dispatcher.h"

namespace kivovpn::platform {
namespace {

constexpr uint32_t kControlHandOff = 129;  // answered with success
constexpr uint32_t kControlBusy = 130;     // answered with kErrorBusy
constexpr uint32_t kControlStopSelf = 132;

struct Options {
  bool accept_stop = true;
  uint32_t exit_code = 0;
  uint32_t service_code = 0;
  std::string crash_marker;
};

uint32_t ParseNumber(std::string_view text) {
  uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--no-stop") options.accept_stop = false;
    if (argument.starts_with("--exit-code=")) options.exit_code = ParseNumber(argument.substr(12));
    if (argument.starts_with("--service-code=")) {
      options.service_code = ParseNumber(argument.substr(15));
    }
    if (argument.starts_with("--crash-once=")) options.crash_marker = argument.substr(13);
  }
  return options;
}

void RunService(const Options& options) {
  const auto stop = ManualResetEvent::Create();
  std::atomic<ServiceStatusHandle> handle = nullptr;
  const uint32_t accepted = options.accept_stop ? kServiceAcceptStop | kServiceAcceptShutdown : 0;
  const auto report = [&](uint32_t state, uint32_t controls, uint32_t exit_code,
                          uint32_t service_code) {
    ServiceStatus status;
    status.current_state = state;
    status.controls_accepted = controls;
    status.win32_exit_code = exit_code;
    status.service_specific_exit_code = service_code;
    status.wait_hint = state == kServiceStopped || state == kServiceRunning ? 0 : 5000;
    status.check_point = status.wait_hint == 0 ? 0 : 1;
    SetServiceStatus(handle.load(), status);
  };
  handle = RegisterServiceControlHandler("test", [&](uint32_t control, uint32_t) -> uint32_t {
    switch (control) {
      case kServiceControlStop:
      case kServiceControlShutdown:
        report(kServiceStopPending, 0, 0, 0);
        stop->Set();
        return kErrorSuccess;
      case kControlHandOff:
      case kServiceControlInterrogate:
        return kErrorSuccess;
      case kControlBusy:
        return kErrorBusy;
      case kControlStopSelf:
        stop->Set();
        return kErrorSuccess;
      default:
        return kErrorServiceCannotAcceptCtrl;
    }
  });
  if (handle.load() == nullptr) return;
  const bool crashes =
      !options.crash_marker.empty() && !std::filesystem::exists(options.crash_marker);
  // Tells the run that stays from the one that crashes, whose last status may still be shown.
  if (!options.crash_marker.empty() && !crashes) {
    std::ofstream(options.crash_marker + ".stays") << "stays\n";
  }
  report(kServiceStartPending, 0, 0, 0);
  report(kServiceRunning, accepted, 0, 0);
  if (crashes) {
    std::ofstream(options.crash_marker) << "crashed\n";
    std::_Exit(3);  // gone without a stop report
  }
  stop->Wait(kInfinite);
  report(kServiceStopped, 0, options.exit_code, options.service_code);
}

}  // namespace
}  // namespace kivovpn::platform

int main(int argc, char** argv) {
  using namespace kivovpn::platform;
  const Options options = ParseOptions(argc, argv);
  const bool served = StartServiceDispatcher(
      "test", [&options](const std::vector<std::string>&) { RunService(options); });
  return served ? 0 : 1;
}
