/*
 * Checks the effective uid, then whether CI is exactly "true"; values such as "1" do not count.
 */
#include "windows/runner/platform/core/testing/test_prerequisite.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace kivovpn::platform {

bool MissingPrerequisiteFails() {
  const char* ci = std::getenv("CI");
  return ::geteuid() == 0 || (ci != nullptr && std::string_view(ci) == "true");
}

}  // namespace kivovpn::platform
