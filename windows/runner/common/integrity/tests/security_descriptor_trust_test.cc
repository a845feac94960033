/*
 * Checks that a refused descriptor is reported by the part that failed, whether missing
 * descriptor, owner or access, and that the caller may leave out the report.
 */
#include "windows/runner/common/integrity/security_descriptor_trust.h"

#include <gtest/gtest.h>

namespace kivovpn::integrity {
namespace {

TEST(IsTrustedSecurityDescriptor, NamesTheStepThatRefused) {
  constexpr uint32_t kFile = 0100000;
  const platform::SecurityDescriptor trusted{0, 0, kFile | 0644, {}};
  const platform::SecurityDescriptor users{1000, 1000, kFile | 0644, {}};
  // Same owner as the trusted one, but 0666 also lets group and others write.
  const platform::SecurityDescriptor writable{0, 0, kFile | 0666, {}};
  // Starts filled, so the first check proves that success clears it.
  std::string part = "stale";
  EXPECT_TRUE(IsTrustedSecurityDescriptor(&trusted, false, false, &part));
  EXPECT_EQ(part, "");
  EXPECT_FALSE(IsTrustedSecurityDescriptor(nullptr, false, false, &part));
  EXPECT_EQ(part, "descriptor");
  EXPECT_FALSE(IsTrustedSecurityDescriptor(&users, false, false, &part));
  EXPECT_EQ(part, "owner");
  EXPECT_FALSE(IsTrustedSecurityDescriptor(&writable, false, false, &part));
  EXPECT_EQ(part, "acl");
  EXPECT_FALSE(IsTrustedSecurityDescriptor(&writable, false, false));
}

}  // namespace
}  // namespace kivovpn::integrity
