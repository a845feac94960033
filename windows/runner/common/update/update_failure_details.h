// How an update step's failure travels to the application module: the details map of the error
// reply, and the one way the checks fill a failure record.
#pragma once

#include <cstdint>
#include <string_view>

#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/common/update/update_failure.h"

namespace kivovpn::update {

// {"stage", "windows_error" (int64, never negative), "http_status" (int32), "trust_status" (int32
// holding the status's 32 bits)}, each key only when its field is set: a failure without stage and
// numbers gives an empty map.
codec::TypedValueMap UpdateFailureDetails(const UpdateFailure& failure);

// Sets code and stage with trust_status `trust_status` and the other numbers 0; a null record is
// left alone. Always false, so a check can answer with it.
bool SetCheckFailure(UpdateFailure* failure, std::string_view code, std::string_view stage,
                     uint32_t trust_status = 0);

}  // namespace kivovpn::update
