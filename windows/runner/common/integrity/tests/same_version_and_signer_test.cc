/*
 * Compares two program copies for machine, version and signer, and checks the code given for each
 * kind of mismatch. Each row gets a fresh root with the Alpha and Beta anchors installed, arranges
 * the two copies, opens both and only then compares them. The result, the code handed back and the
 * thread's last error are checked together.
 */
#include "windows/runner/common/integrity/same_version_and_signer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "windows/runner/common/integrity/tests/test_signing.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::integrity {
namespace {

namespace fs = std::filesystem;

// Opening for both reading and writing keeps the existing content, so only the byte at offset 18
// changes and the size stays the same.
void SetMachine(const fs::path& path, uint8_t machine) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(18);
  file.put(static_cast<char>(machine));
}

TEST(SameVersionAndSigner, CodesInTheirOrder) {
  // The fixture program is expected to carry the project's own version, so rows that should get
  // past the version check pass this value.
  RuntimeVersion built;
  ASSERT_TRUE(ParseDottedVersion(KIVOVPN_PROJECT_VERSION, built));
  struct Case {
    const char* name;
    // Arranges the two copies (both signed by Alpha unless changed) with Alpha and Beta.
    std::function<void(const fs::path& reference, const fs::path& other,
                       const test_signing::TestSigner& alpha, const test_signing::TestSigner& beta)>
        arrange;
    RuntimeVersion expected;
    uint32_t code;
  };
  // Sign returns its error text, so an empty string means that the file was signed.
  const auto sign_both = [](auto& reference, auto& other, auto& alpha, auto&) {
    ASSERT_EQ(alpha.Sign(reference), "");
    ASSERT_EQ(alpha.Sign(other), "");
  };
  // The machine row also leaves both copies unsigned and asks for version 9.9.9, yet expects the
  // machine's code, which proves that this check comes first. The version row signs both copies,
  // so nothing but the version can refuse it.
  const Case cases[] = {
      {"same version, same signer", sign_both, built, platform::kErrorSuccess},
      {"other machine, checked before anything else",
       [](auto&, auto& other, auto&, auto&) { SetMachine(other, 183); }, RuntimeVersion{9, 9, 9},
       platform::kErrorBadExeFormat},
      {"another version", sign_both, RuntimeVersion{built.major, built.minor, built.patch + 1},
       platform::kErrorRevisionMismatch},
      {"other file unsigned",
       [](auto& reference, auto&, auto& alpha, auto&) { ASSERT_EQ(alpha.Sign(reference), ""); },
       built, platform::kErrorAccessDenied},
      {"reference unsigned",
       [](auto&, auto& other, auto& alpha, auto&) { ASSERT_EQ(alpha.Sign(other), ""); }, built,
       platform::kErrorAccessDenied},
      {"different signers, both trusted",
       [](auto& reference, auto& other, auto& alpha, auto& beta) {
         // Both anchors are installed, so each signature holds by itself and only the comparison
         // of the signers can refuse the pair.
         ASSERT_EQ(alpha.Sign(reference), "");
         ASSERT_EQ(beta.Sign(other), "");
       },
       built, platform::kErrorAccessDenied},
  };
  for (const Case& c : cases) {
    const platform::TempRoot root;
    const test_signing::TestSigner alpha(root.path() / "keys", "Alpha");
    const test_signing::TestSigner beta(root.path() / "keys", "Beta");
    alpha.InstallAnchor(root.paths());
    beta.InstallAnchor(root.paths());
    const fs::path folder = root.path() / "opt/KivoVPN";
    fs::create_directories(folder);
    fs::copy_file(KIVOVPN_FIXTURE_PROGRAM, folder / "reference");
    fs::copy_file(KIVOVPN_FIXTURE_PROGRAM, folder / "other");
    // Has to come before the opens, so that they take hold of the finished files.
    c.arrange(folder / "reference", folder / "other", alpha, beta);

    OpenedFile reference;
    OpenedFile other;
    ASSERT_TRUE(OpenRegularFile(reference, folder / "reference", true)) << c.name;
    ASSERT_TRUE(OpenRegularFile(other, folder / "other", true)) << c.name;
    // 12345 marks both places beforehand. Success must overwrite code with kErrorSuccess but leave
    // the last error at 12345; a refusal must put its code in both.
    platform::SetLastError(12345);
    uint32_t code = 12345;
    EXPECT_EQ(SameVersionAndSigner(reference, other, c.expected, &code, root.paths()),
              c.code == platform::kErrorSuccess)
        << c.name;
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(platform::GetLastError(), c.code == platform::kErrorSuccess ? 12345u : c.code)
        << c.name;
  }
}

}  // namespace
}  // namespace kivovpn::integrity
