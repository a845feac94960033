// How the update controller turns whatever failed into the update failure it shows and traces:
// the service's replies, the request core's own failures, the desktop client's errors and the
// transport's, each with its code, stage and numbers. Qt-free.
#pragma once

#include <exception>
#include <optional>
#include <string_view>

#include "app/account/windows_update_failure.h"

namespace kivovpn::app {

// `default_code` for what no rule names; `stage` for the failures of this computer's side that
// name none (none: the failure stays without, for the operation to add its own).
WindowsUpdateFailure WindowsUpdateFailureOf(std::exception_ptr error, std::string_view default_code,
                                            std::optional<std::string_view> stage);

// The desktop client's update codes that pass through as they are.
bool IsNativeUpdateFailureCode(std::string_view code);
// The request core's transport codes that pass through as they are.
bool IsUpdateTransportFailureCode(std::string_view code);

}  // namespace kivovpn::app
