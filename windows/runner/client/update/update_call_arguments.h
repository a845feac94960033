// The argument checks of the update channel's three job methods, applied before the busy rule.
#pragma once

#include <optional>
#include <string_view>

#include "windows/runner/client/update/update_job.h"
#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::client {

// prepareUpdate, installUpdate and discardUpdate; empty for every other name.
std::optional<UpdateMethod> UpdateMethodNamed(std::string_view name);

// Fills the job's method and texts from the call's arguments (a map with string keys; a key whose
// value is not a string counts as absent). False, the call to be answered "invalid_argument", when
// prepare lacks "download_url", has a "sha256" that is not 64 hexadecimal digits, a "version" that
// is not a dotted version or a "package" string other than "installer" and "portable"; or when a
// token method's "token" is not 32 lowercase hexadecimal digits.
bool ReadUpdateJobArguments(UpdateMethod method, const codec::TypedValue& arguments,
                            UpdateJob& job);

}  // namespace kivovpn::client
