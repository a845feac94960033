// What a caught failure leaves in the trace: a stable code, the error kind and the numbers the
// failure carries, added to the caller's own fields. Also the classification of a TLS failure by
// its texts, which the account client uses on its own as well.
#pragma once

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/runtime/diagnostic_log.h"

namespace kivovpn::app {

// The fields of the line that records `failure` (null counts as unexpected).
TraceFields FailureTraceFieldsOf(std::exception_ptr failure, const FailureTraceFields& caller);

// "certificate_expired", "protocol_rejected" and the like from the TLS failure's message and its
// OS error's message (empty when none), or none when the texts name no known cause.
std::optional<std::string> TlsFailureReasonOf(std::string_view message,
                                              std::string_view os_error_message);

// The stages a failed step of the secure store and of the broker's road is traced with.
std::span<const std::string_view> SecureStoreStages();
std::span<const std::string_view> BrokerStages();

}  // namespace kivovpn::app
