// What a test does when something it needs is not there (a network namespace, root): it skips on
// a developer's unprivileged machine, and fails where everything must be there, so a green run
// cannot hide a test that never ran.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kivovpn::platform {

// True under CI=true and whenever running as root: there a missing prerequisite is a fault of
// the machine or of the test, not a reason to pass.
bool MissingPrerequisiteFails();

// Skips the test, or fails it where MissingPrerequisiteFails. Call it as
// `if (!lab) return MissingPrerequisite(reason);` so the test stops either way.
inline void MissingPrerequisite(const std::string& reason) {
  if (MissingPrerequisiteFails()) FAIL() << "missing where every test must run: " << reason;
  GTEST_SKIP() << reason;
}

}  // namespace kivovpn::platform
