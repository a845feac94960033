/*
 * Overwrites a failure detail's stage and error, so the failure recorded last is the one that
 * remains; object "ancestor" with step "open" gives "wg_storage_ancestor_open".
 */
#include "windows/runner/service/wireguard/storage_failure.h"

namespace kivovpn::wireguard {

std::string StorageStage(std::string_view object, std::string_view step) {
  std::string stage("wg_storage_");
  stage.append(object).append("_").append(step);
  return stage;
}

bool RecordStorageFailure(WireGuardFailureDetail& detail, std::string_view object,
                          std::string_view step, uint32_t win32_error) {
  detail.stage = StorageStage(object, step);
  detail.win32_error = win32_error;
  return false;
}

}  // namespace kivovpn::wireguard
