// The check that two program files belong together: both x64 images of the product at the expected
// version, both validly signed by the same signer.
#pragma once

#include <cstdint>

#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/common/integrity/runtime_version.h"
#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::integrity {

// True (code 0) when both files pass. Codes, also set as the thread's last error on refusal:
// kErrorBadExeFormat when either is not an x64 image (checked first), kErrorRevisionMismatch when a
// version block is missing, names another product or another version, kErrorAccessDenied when
// either is unsigned, not validly signed, or signed by another signer.
bool SameVersionAndSigner(
    const OpenedFile& reference, const OpenedFile& other, const RuntimeVersion& expected,
    uint32_t* code = nullptr,
    const platform::SystemPaths& paths = platform::SystemPaths::FromEnvironment());

}  // namespace kivovpn::integrity
