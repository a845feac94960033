// The boot mode of kivovpn-service: before the machine's network comes up, and again after the
// machine's own filter rules were loaded anew, loads the boot-time filters that the service kept
// for the protection in force, as the boot table.
#pragma once

#include <cstdint>

#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::protection {

// 0 when the boot table was loaded, and also when there is no boot protection file (nothing is
// installed then) or when a runtime (the service, a broker) holds the runtime lock (its own set
// stands); kErrorAccessDenied for a file or folder that is not trusted; kErrorInvalidData for a
// file that is not a boot protection record; else the filter engine's error (nothing loaded).
uint32_t RunBootProtection(const platform::SystemPaths& paths);

}  // namespace kivovpn::protection
