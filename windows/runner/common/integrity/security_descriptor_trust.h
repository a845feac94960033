// The trust rule on an object's owner and permissions, with the name of the step that refused, as
// the install-location and runtime checks report it.
#pragma once

#include <string>

#include "windows/runner/platform/files/security_descriptor.h"

namespace kivovpn::integrity {

// True when `descriptor` is present and passes platform::CheckTrustedSecurity (owner root, writable
// by root only; a folder above the object under examination, `ancestor_only`, may be writable by
// others with the sticky bit). The callers choose the flags: a folder above the object uses
// for_folder and ancestor_only, the folder under examination for_folder only, a file neither.
// `failed_part`, when given, becomes "descriptor", "owner" or "acl" on refusal, empty on success.
bool IsTrustedSecurityDescriptor(const platform::SecurityDescriptor* descriptor, bool for_folder,
                                 bool ancestor_only, std::string* failed_part = nullptr);

}  // namespace kivovpn::integrity
