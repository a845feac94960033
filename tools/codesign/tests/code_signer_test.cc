/*
 * Signs a copy of a fixture program and checks both the signed file and the signer's refusals.
 * Each test builds its own machine, a temporary root holding the program, a signer's keys and that
 * signer's trust anchor, so tests share no files. Signing goes through the test signer, through
 * SignFile directly or through the command-line tool, and the result is judged by reading the file
 * back.
 */
#include "tools/codesign/code_signer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "windows/runner/common/integrity/tests/test_signing.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/security/code_signature.h"

namespace kivovpn::codesign {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A private machine that trusts Alpha, with a copy of a real program to sign.
struct Machine {
  Machine() {
    fs::create_directories(program.parent_path());
    fs::copy_file(KIVOVPN_FIXTURE_PROGRAM, program);
    alpha.InstallAnchor(root.paths());
  }
  // Reads the program again on each call, so the answer is for the file as it stands now; 0 means
  // the signature was accepted.
  uint32_t Verify() const {
    const std::string bytes = ReadAll(program);
    const platform::SpanByteSource source(
        {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    return platform::VerifyCodeSignature(source, root.paths().TrustAnchors(), nullptr);
  }
  // Must stay the first member: the initialisers of program and alpha both call root.path().
  platform::TempRoot root;
  const fs::path program = root.path() / "opt/KivoVPN/program";
  const integrity::test_signing::TestSigner alpha{root.path() / "keys", "Alpha"};
};

TEST(SignFile, ReSigningReplacesTheTrailerAndTheProgramStillRuns) {
  const Machine m;
  const std::string original = ReadAll(m.program);
  ASSERT_EQ(m.alpha.Sign(m.program), "");
  // The second signing starts from a file that already has a trailer. Had it been appended to
  // instead of replaced, content_size below would count the first trailer too and exceed the
  // original's size.
  ASSERT_EQ(m.alpha.Sign(m.program), "");
  const std::string signed_bytes = ReadAll(m.program);
  const platform::SpanByteSource source(
      {reinterpret_cast<const uint8_t*>(signed_bytes.data()), signed_bytes.size()});
  platform::SignatureTrailer trailer;
  ASSERT_EQ(platform::FindSignatureTrailer(source, trailer), platform::TrailerState::kPresent);
  EXPECT_EQ(trailer.content_size, original.size());
  EXPECT_EQ(signed_bytes.substr(0, original.size()), original);
  EXPECT_EQ(m.Verify(), 0u);
  EXPECT_EQ(fs::status(m.program).permissions(), fs::status(KIVOVPN_FIXTURE_PROGRAM).permissions());
  EXPECT_EQ(std::system(m.program.c_str()), 0);
}

TEST(SignFile, RefusesLinksAndMismatchedKeys) {
  const Machine m;
  const fs::path link = m.program.parent_path() / "link";
  fs::create_symlink(m.program, link);
  std::string error;
  const SigningMaterial alpha{m.alpha.key(), m.alpha.certificate(), {}};
  EXPECT_FALSE(SignFile(link, alpha, error));
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadAll(m.program), ReadAll(KIVOVPN_FIXTURE_PROGRAM));

  const integrity::test_signing::TestSigner beta(m.root.path() / "keys", "Beta");
  // Beta's key goes with Alpha's certificate; the program must stay byte for byte the fixture
  // after the refusal.
  EXPECT_FALSE(SignFile(m.program, {beta.key(), m.alpha.certificate(), {}}, error));
  EXPECT_EQ(error, "the key does not match the certificate");
  EXPECT_EQ(ReadAll(m.program), ReadAll(KIVOVPN_FIXTURE_PROGRAM));
  // The folder should hold the program and the link made above, so 2.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(m.program.parent_path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // no temporary file left behind
}

TEST(CodesignTool, SignsFromTheCommandLine) {
  const Machine m;
  const std::string tool = KIVOVPN_CODESIGN_TOOL;
  const std::string sign = tool + " --key " + m.alpha.key().string() + " --cert " +
                           m.alpha.certificate().string() + " " + m.program.string();
  EXPECT_EQ(std::system(sign.c_str()), 0);
  EXPECT_EQ(m.Verify(), 0u);
  // Neither a certificate nor a program is given, so the tool has to exit with a failure.
  const std::string usage = tool + " --key " + m.alpha.key().string() + " 2>/dev/null";
  EXPECT_NE(std::system(usage.c_str()), 0);
}

}  // namespace
}  // namespace kivovpn::codesign
