/*
 * Applies the platform's trust rule to a descriptor that may be absent and reports the refusing
 * step by name. A null descriptor is a refusal of its own and is not dereferenced.
 */
#include "windows/runner/common/integrity/security_descriptor_trust.h"

namespace kivovpn::integrity {

bool IsTrustedSecurityDescriptor(const platform::SecurityDescriptor* descriptor, bool for_folder,
                                 bool ancestor_only, std::string* failed_part) {
  const platform::TrustFailure failure =
      descriptor == nullptr
          ? platform::TrustFailure::kDescriptor
          : platform::CheckTrustedSecurity(*descriptor, for_folder, ancestor_only);
  if (failed_part != nullptr) *failed_part = std::string(platform::TrustFailureName(failure));
  return failure == platform::TrustFailure::kNone;
}

}  // namespace kivovpn::integrity
