#include "windows/runner/service/openvpn/openvpn_status.h"

#include "windows/runner/service/network/command_control.h"

namespace kivovpn::openvpn {

void OpenVpnStatus::Set(std::string_view code) {
  std::lock_guard lock(mutex_);
  code_.assign(code);
  network::EngineProgress* progress = network::ActiveEngineProgress();
  if (progress == nullptr) return;
  const std::string_view name = ClassifyOpenVpnStatus(code);
  // Progress codes are not errors; "other" has no fixed name the record could keep.
  if (name == kStatusOther || name == kTransportStarted || name == kAdapterOpened) return;
  std::lock_guard progress_lock(progress->mutex);
  if (progress->first_error == kStatusNone) progress->first_error = name;
  progress->last_error = name;
}

std::string OpenVpnStatus::Last() const {
  std::lock_guard lock(mutex_);
  return code_;
}

}  // namespace kivovpn::openvpn
