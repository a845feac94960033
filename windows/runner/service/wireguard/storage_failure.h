// The stage a failed runtime-folder or configuration-file step records: "wg_storage_" + the object
// (the folder or file) + "_" + the step, with the Windows error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "windows/runner/common/wireguard_identity/wireguard_failure.h"

namespace kivovpn::wireguard {

// "wg_storage_<object>_<step>".
std::string StorageStage(std::string_view object, std::string_view step);

// Sets the detail's stage and error and answers false, so that it can end a step.
bool RecordStorageFailure(WireGuardFailureDetail& detail, std::string_view object,
                          std::string_view step, uint32_t win32_error);

}  // namespace kivovpn::wireguard
