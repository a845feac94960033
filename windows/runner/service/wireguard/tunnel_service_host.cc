/*
 * Runs one tunnel for one start of the service and turns its end into an exit code.
 * RunTunnelServiceHost gives the dispatcher a callback into TunnelService::Main, which registers
 * the control handler, reports the start and calls Run. Run takes the adapter name from the path,
 * reads and parses the file, starts the session and waits. The control handler meets Run at the
 * stop event: a stop request sets it, Run wakes and drops the session, and Main reports the
 * stopped state with Run's code.
 */
#include "windows/runner/service/wireguard/tunnel_service_host.h"

#include <array>
#include <cstdio>
#include <memory>

#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/platform/network/wireguard_device.h"
#include "windows/runner/platform/services/service_dispatcher.h"
#include "windows/runner/service/phase_marks/phase_marks.h"
#include "windows/runner/service/wireguard/tunnel_configuration.h"
#include "windows/runner/service/wireguard/tunnel_session.h"

namespace kivovpn::wireguard {
namespace {

using platform::kErrorSuccess;

constexpr std::string_view kConfigurationSuffix = ".conf";
// Sent only with the start-pending state. It is longer than the 5000 ms the session gives the
// device program to open its control socket, which leaves room for the steps after it.
constexpr uint32_t kStartWaitHintMs = 10000;

// The whole file into the wiping buffer, unbuffered so that no copy of the key stays behind.
bool ReadConfigurationFile(const std::string& path, platform::SecretBytes& text) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"),
                                                       &std::fclose);
  if (!file || std::setvbuf(file.get(), nullptr, _IONBF, 0) != 0) return false;
  // One byte more than the limit is asked for, so a file that is too long shows up as a larger
  // count instead of being cut to a text that might still parse.
  text.resize(kMaxTunnelConfigurationSize + 1);
  const size_t got = std::fread(text.data(), 1, text.size(), file.get());
  text.resize(got);
  return std::ferror(file.get()) == 0 && got <= kMaxTunnelConfigurationSize;
}

class TunnelService {
 public:
  explicit TunnelService(std::string configuration_path)
      : configuration_path_(std::move(configuration_path)) {}

  void Main();
  bool StoppedAsAsked() const { return stopped_as_asked_; }

 private:
  void Report(uint32_t state, uint32_t exit_code);
  uint32_t Run();

  std::string configuration_path_;
  platform::ServiceStatusHandle handle_ = nullptr;
  // Exists before the handler is registered, so a stop that comes before Run reaches its wait is
  // kept in the event and ends that wait at once.
  std::unique_ptr<platform::ManualResetEvent> stop_ = platform::ManualResetEvent::Create();
  bool stopped_as_asked_ = false;
};

void TunnelService::Report(uint32_t state, uint32_t exit_code) {
  platform::ServiceStatus status;
  status.current_state = state;
  status.win32_exit_code = exit_code;
  // Stop and shutdown are accepted in the running state alone; while the service starts or stops
  // the mask is 0.
  status.controls_accepted =
      state == platform::kServiceRunning
          ? platform::kServiceAcceptStop | platform::kServiceAcceptShutdown
          : 0;
  status.wait_hint = state == platform::kServiceStartPending ? kStartWaitHintMs : 0;
  platform::SetServiceStatus(handle_, status);
}

void TunnelService::Main() {
  handle_ = platform::RegisterServiceControlHandler(
      kTunnelServiceName, [this](uint32_t control, uint32_t) {
        if (control == platform::kServiceControlStop ||
            control == platform::kServiceControlShutdown) {
          // Reported before the event is set: once Run wakes, Main goes on to report the stopped
          // state, and a late stop-pending report would overwrite it.
          Report(platform::kServiceStopPending, kErrorSuccess);
          stop_->Set();
          return kErrorSuccess;
        }
        if (control == platform::kServiceControlInterrogate) return kErrorSuccess;
        return platform::kErrorServiceCannotAcceptCtrl;
      });
  if (handle_ == nullptr) return;
  Report(platform::kServiceStartPending, kErrorSuccess);
  const uint32_t code = stop_ ? Run() : platform::kErrorNotEnoughMemory;
  stopped_as_asked_ = code == kErrorSuccess;
  Report(platform::kServiceStopped, code);
}

uint32_t TunnelService::Run() {
  phase_marks::MarkPhase("tunnel_service_start");
  const std::string adapter = AdapterNameOfConfiguration(configuration_path_);
  if (adapter.empty()) return platform::kErrorInvalidName;
  std::optional<TunnelConfiguration> configuration;
  {
    // The block ends the life of the file's text, and of the key in it, before the tunnel starts.
    platform::SecretBytes text;
    if (!ReadConfigurationFile(configuration_path_, text)) return platform::kErrorFileNotFound;
    configuration = ParseTunnelConfiguration(text);
  }
  if (!configuration) return platform::kErrorBadConfiguration;
  uint32_t error = kErrorSuccess;
  // The device's own packets carry the service's permit mark: the kill switch lets them out and
  // the tunnel's rules send them past the tunnel.
  auto session = TunnelSession::Start(platform::SystemPaths::FromEnvironment(), *configuration,
                                      adapter, platform::kFilterPermitMark, error);
  // The parsed configuration holds the keys too, and the wait below can last as long as the
  // tunnel, so it is dropped once the session has used it.
  configuration.reset();
  if (!session) return error;
  Report(platform::kServiceRunning, kErrorSuccess);
  // The order matters: index 0 is the stop request and index 1 the end of the device, and the
  // result below is told apart by that index.
  const std::array<platform::WaitHandle, 2> ends{stop_->Handle(), session->DeviceEnded()};
  const platform::WaitResult ended = platform::WaitForAny(ends, platform::kInfinite);
  // The teardown runs here, on the thread that started the session and before Main reports the
  // service as stopped.
  session.reset();
  if (ended.kind == platform::WaitResult::Kind::kSignaled && ended.index == 0) return kErrorSuccess;
  return platform::kErrorProcessAborted;
}

}  // namespace

std::string AdapterNameOfConfiguration(std::string_view configuration_path) {
  // "/etc/x/KivoVPN.conf" gives the file "KivoVPN.conf" and the name "KivoVPN". A path without a
  // slash is taken whole.
  const size_t slash = configuration_path.rfind('/');
  std::string_view file =
      slash == std::string_view::npos ? configuration_path : configuration_path.substr(slash + 1);
  if (!file.ends_with(kConfigurationSuffix)) return {};
  file.remove_suffix(kConfigurationSuffix.size());
  std::string name(file);
  return platform::IsValidWireGuardInterfaceName(name) ? name : std::string();
}

uint32_t RunTunnelServiceHost(const std::string& configuration_path) {
  TunnelService service(configuration_path);
  const bool dispatched = platform::StartServiceDispatcher(
      kTunnelServiceName,
      [&service](const std::vector<std::string>& /*arguments*/) { service.Main(); });
  // The flag starts as false, so a dispatcher that never entered Main also gives 1.
  return dispatched && service.StoppedAsAsked() ? 0 : 1;
}

}  // namespace kivovpn::wireguard
