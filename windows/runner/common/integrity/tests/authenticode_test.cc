/*
 * Runs the signature checks on real files: a copy of the fixture program is signed, damaged or
 * signed again inside a temporary root, then opened and verified against the anchors installed
 * there. The fixture installs Alpha's anchor but leaves the program unsigned, so a test that needs
 * a valid signature has to call Sign first. Tests tell the refusals apart by status, since a
 * missing signature, a bad digest, an unknown root and a wrong usage each have a code of their
 * own.
 */
#include "windows/runner/common/integrity/authenticode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "windows/runner/common/integrity/tests/test_signing.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::integrity {
namespace {

namespace fs = std::filesystem;
using platform::kCertEUntrustedRoot;
using platform::kTrustEBadDigest;
using platform::kTrustENoSignature;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A private machine with one trusted signer ("Alpha") and a copy of the fixture program.
class AuthenticodeTest : public ::testing::Test {
 protected:
  AuthenticodeTest() {
    fs::create_directories(program_.parent_path());
    fs::copy_file(KIVOVPN_FIXTURE_PROGRAM, program_);
    alpha_.InstallAnchor(root_.paths());
  }

  // Opens the file anew on each call, so the status belongs to the bytes and the anchors as they
  // are now.
  uint32_t Status(const fs::path& path) {
    OpenedFile file;
    EXPECT_TRUE(OpenRegularFile(file, path, true)) << path;
    return QuerySignatureStatus(file, root_.paths());
  }

  // Declared first because the members below build their paths from it; members are constructed in
  // this order and destroyed in reverse.
  platform::TempRoot root_;
  const fs::path program_ = root_.path() / "opt/KivoVPN/program";
  const test_signing::TestSigner alpha_{root_.path() / "keys", "Alpha"};
};

TEST_F(AuthenticodeTest, ValidSignatureNamesItsSigner) {
  ASSERT_EQ(alpha_.Sign(program_), "");
  OpenedFile file;
  ASSERT_TRUE(OpenRegularFile(file, program_, true));
  EXPECT_EQ(QuerySignatureStatus(file, root_.paths()), platform::kErrorSuccess);
  // The subject and the status start with values that success must replace, so a call that left
  // them alone would fail the checks below.
  std::vector<uint8_t> subject = {1};
  uint32_t status = 1;
  EXPECT_TRUE(VerifyAuthenticodeChain(file, subject, &status, true, root_.paths()));
  EXPECT_EQ(status, platform::kErrorSuccess);
  EXPECT_EQ(subject, alpha_.SignerSubject());
}

TEST_F(AuthenticodeTest, StatusesOfBadSignatures) {
  EXPECT_EQ(Status(program_), kTrustENoSignature);
  OpenedFile unsigned_file;
  ASSERT_TRUE(OpenRegularFile(unsigned_file, program_, true));
  std::vector<uint8_t> subject = {1};
  uint32_t status = 0;
  // A refusal also has to empty the subject, or a caller that ignores the result could compare a
  // stale signer.
  EXPECT_FALSE(VerifyAuthenticodeChain(unsigned_file, subject, &status, false, root_.paths()));
  EXPECT_EQ(status, kTrustENoSignature);
  EXPECT_TRUE(subject.empty());

  ASSERT_EQ(alpha_.Sign(program_), "");
  const std::string signed_bytes = ReadAll(program_);
  std::string changed = signed_bytes;
  // Flipping a bit keeps the file size and the trailer, so the signature is still found and only
  // the digest of the content is wrong.
  changed[100] ^= 1;  // one byte of the content
  WriteAll(program_, changed);
  EXPECT_EQ(Status(program_), kTrustEBadDigest);
  changed = signed_bytes;
  // The last 12 bytes are the length and the magic, so 40 bytes from the end lies 28 bytes before
  // them, inside the signature data.
  changed[changed.size() - 40] ^= 1;  // one byte of the signature itself
  WriteAll(program_, changed);
  EXPECT_EQ(Status(program_), kTrustEBadDigest);

  // This signer's anchor is not installed, so a signature that is otherwise in order ends at an
  // unknown root.
  const test_signing::TestSigner stranger(root_.path() / "keys", "Stranger");
  WriteAll(program_, signed_bytes);
  ASSERT_EQ(stranger.Sign(program_), "");
  EXPECT_EQ(Status(program_), kCertEUntrustedRoot);
  EXPECT_FALSE(VerifyAuthenticodeChain(unsigned_file, subject, &status, false, root_.paths()));
}

// Being certified under an installed anchor is not enough: the signer's certificate also has to
// allow code signing. Each usage is tried with a signer of its own, and the refusal must name the
// usage rather than the root.
TEST_F(AuthenticodeTest, ASignerNotCertifiedForCodeSigningSignsNothing) {
  using test_signing::SignerUsage;
  const SignerUsage kUsages[] = {SignerUsage::kServerAuthentication, SignerUsage::kNone};
  for (const SignerUsage usage : kUsages) {
    // The number in the name keeps the two signers apart, as they share one keys folder.
    const std::string name = "Other" + std::to_string(static_cast<int>(usage));
    const test_signing::TestSigner other(root_.path() / "keys", name, usage);
    other.InstallAnchor(root_.paths());  // under a trusted anchor all the same
    ASSERT_EQ(other.Sign(program_), "");
    EXPECT_EQ(Status(program_), platform::kCertEWrongUsage) << name;
    OpenedFile file;
    ASSERT_TRUE(OpenRegularFile(file, program_, true));
    std::vector<uint8_t> subject = {1};
    uint32_t status = 0;
    EXPECT_FALSE(VerifyAuthenticodeChain(file, subject, &status, false, root_.paths()));
    EXPECT_EQ(status, platform::kCertEWrongUsage);
    EXPECT_TRUE(subject.empty());
  }
  // The same anchors still take a code-signing signer.
  ASSERT_EQ(alpha_.Sign(program_), "");
  EXPECT_EQ(Status(program_), platform::kErrorSuccess);
}

// Feeds the verifier trailers whose length or magic does not fit the file. The file ends with a
// four-byte length and the eight-byte magic, so without the magic it counts as unsigned, while the
// magic with an impossible length counts as a bad signature.
TEST_F(AuthenticodeTest, DamagedTrailersAreNeverReadPastTheirBounds) {
  ASSERT_EQ(alpha_.Sign(program_), "");
  const std::string signed_bytes = ReadAll(program_);
  const auto with_length = [&](uint32_t length) {
    std::string bytes = signed_bytes;
    // Writes the length with its low byte first, starting 12 bytes before the end: a length of
    // 0x01020304 becomes 04 03 02 01, followed by the untouched magic.
    for (int i = 0; i < 4; ++i) bytes[bytes.size() - 12 + i] = static_cast<char>(length >> (8 * i));
    return bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t status;
  };
  // The largest length that could fit is the file size less the 12 trailer bytes. One less than
  // that leaves a single byte of content, which passes as a bound but cannot match the digest. In
  // the 12-byte file, a length of 1 already reaches before the start.
  const Case cases[] = {
      {"length 0", with_length(0), kTrustEBadDigest},
      {"length beyond the file", with_length(static_cast<uint32_t>(signed_bytes.size())),
       kTrustEBadDigest},
      {"length 0xFFFFFFFF", with_length(0xFFFFFFFF), kTrustEBadDigest},
      {"length one short", with_length(static_cast<uint32_t>(signed_bytes.size()) - 13),
       kTrustEBadDigest},
      {"magic alone", "KVSIG001", kTrustENoSignature},
      {"length and magic alone", std::string("\x01\x00\x00\x00", 4) + "KVSIG001", kTrustEBadDigest},
      {"magic changed", signed_bytes.substr(0, signed_bytes.size() - 1) + "2", kTrustENoSignature},
  };
  for (const Case& c : cases) {
    WriteAll(program_, c.bytes);
    EXPECT_EQ(Status(program_), c.status) << c.name;
  }
}

// Loosens one permission at a time and puts it back before the next step, so each refusal has a
// single cause. The final success shows that the anchor itself stayed usable throughout.
TEST_F(AuthenticodeTest, AnchorsCountOnlyWhereOnlyRootCanChangeThem) {
  ASSERT_EQ(alpha_.Sign(program_), "");
  const fs::path anchor = root_.paths().TrustAnchors() / "Alpha.pem";
  fs::permissions(anchor, fs::perms(0664));
  EXPECT_EQ(Status(program_), kCertEUntrustedRoot);
  fs::permissions(anchor, fs::perms(0644));
  fs::permissions(root_.paths().TrustAnchors(), fs::perms(0777));
  EXPECT_EQ(Status(program_), kCertEUntrustedRoot);
  fs::permissions(root_.paths().TrustAnchors(), fs::perms(0755));
  fs::rename(anchor, anchor.parent_path() / "Alpha.crt");  // only .pem files are anchors
  EXPECT_EQ(Status(program_), kCertEUntrustedRoot);
  fs::rename(anchor.parent_path() / "Alpha.crt", anchor);
  EXPECT_EQ(Status(program_), platform::kErrorSuccess);
}

// Two empty names must not match, or two files without a known signer would count as having the
// same one.
TEST(SignerNameMatches, ComparesEncodedNames) {
  const platform::TempRoot root;
  const test_signing::TestSigner alpha(root.path(), "Alpha");
  const test_signing::TestSigner beta(root.path(), "Beta");
  EXPECT_TRUE(SignerNameMatches(alpha.SignerSubject(), alpha.SignerSubject()));
  EXPECT_FALSE(SignerNameMatches(alpha.SignerSubject(), beta.SignerSubject()));
  EXPECT_FALSE(SignerNameMatches({}, {}));
  EXPECT_FALSE(SignerNameMatches(alpha.SignerSubject(), {}));
}

}  // namespace
}  // namespace kivovpn::integrity
