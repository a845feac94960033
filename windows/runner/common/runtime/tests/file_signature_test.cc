#include "windows/runner/common/runtime/file_signature.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "windows/runner/common/integrity/tests/test_signing.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::runtime {
namespace {

TEST(VerifyFileSignature, TellsUnsignedFromSignedAndMissingFiles) {
  platform::TempRoot root;
  const integrity::test_signing::TestSigner signer(root.path() / "ca", "KivoVPN Test");
  signer.InstallAnchor(root.paths());

  // Any program will do; this test's own is at hand.
  const std::optional<std::filesystem::path> own = platform::TryGetModulePath();
  ASSERT_TRUE(own);
  const std::filesystem::path program = root.path() / "kivovpn-service";
  std::filesystem::copy_file(*own, program);
  EXPECT_EQ(VerifyFileSignature(program, root.paths()), platform::kTrustENoSignature);

  ASSERT_EQ(signer.Sign(program), "");
  EXPECT_EQ(VerifyFileSignature(program, root.paths()), platform::kErrorSuccess);

  EXPECT_EQ(VerifyFileSignature(root.path() / "missing", root.paths()),
            platform::kErrorFileNotFound);
  // The test program itself is not signed.
  EXPECT_FALSE(VerifyOwnSignature(root.paths()));
}

// Through a verifier: the same answers, an unchanged file digested once, a changed one again.
TEST(VerifyFileSignature, AKeptVerdictHoldsOnlyWhileTheFileIsUnchanged) {
  platform::TempRoot root;
  const integrity::test_signing::TestSigner signer(root.path() / "ca", "KivoVPN Test");
  signer.InstallAnchor(root.paths());
  const std::optional<std::filesystem::path> own = platform::TryGetModulePath();
  ASSERT_TRUE(own);
  const std::filesystem::path program = root.path() / "kivovpn_windows";
  std::filesystem::copy_file(*own, program);
  ASSERT_EQ(signer.Sign(program), "");
  // An hour ahead: the files just written count as settled, so their verdicts may be kept.
  integrity::SignatureVerifier signatures(
      root.paths(), [] { return std::chrono::system_clock::now() + std::chrono::hours(1); });

  EXPECT_EQ(VerifyFileSignature(program, signatures), platform::kErrorSuccess);
  EXPECT_EQ(VerifyFileSignature(program, signatures), platform::kErrorSuccess);
  EXPECT_EQ(signatures.full_verifications(), 1u);

  std::ofstream(program, std::ios::app | std::ios::binary) << '\0';
  EXPECT_NE(VerifyFileSignature(program, signatures), platform::kErrorSuccess);
  EXPECT_EQ(VerifyFileSignature(root.path() / "missing", signatures),
            platform::kErrorFileNotFound);
}

}  // namespace
}  // namespace kivovpn::runtime
