// A fresh report id: 16 secure random bytes shaped as a version-4 UUID in lower-case text.
#pragma once

#include <string>

#include "app/runtime/random_source.h"

namespace kivovpn::app {

std::string NewDiagnosticId(RandomSource& random = SecureRandomSource());

}  // namespace kivovpn::app
