#include "windows/runner/common/update/update_failure_details.h"

#include <string>

namespace kivovpn::update {

codec::TypedValueMap UpdateFailureDetails(const UpdateFailure& failure) {
  codec::TypedValueMap details;
  if (!failure.stage.empty()) details.emplace("stage", failure.stage);
  // The application reads the Win32 error as a 64-bit integer, so values from 2^31 up stay
  // positive.
  if (failure.windows_error != 0) {
    details.emplace("windows_error", static_cast<int64_t>(failure.windows_error));
  }
  if (failure.http_status != 0) {
    details.emplace("http_status", static_cast<int32_t>(failure.http_status));
  }
  if (failure.trust_status != 0) details.emplace("trust_status", failure.trust_status);
  return details;
}

bool SetCheckFailure(UpdateFailure* failure, std::string_view code, std::string_view stage,
                     uint32_t trust_status) {
  if (failure == nullptr) return false;
  failure->Set(code, stage);
  // Statuses from 0x80000000 up keep their bits and read negative, as the application expects.
  failure->trust_status = static_cast<int32_t>(trust_status);
  return false;
}

}  // namespace kivovpn::update
