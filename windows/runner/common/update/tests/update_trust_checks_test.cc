/*
 * Tests the checks on an update package and on the running program, and the map a failure is
 * turned into. The fixture writes variants of one built program into a temporary root, signs them
 * with one of three signers and passes that root's paths to the checks, so the anchors installed
 * there decide what is trusted. Both table tests that use files compare the whole failure record
 * per row, so a stray number fails like a wrong code. The last test needs no files and compares
 * maps built from hand-made records.
 */
#include "windows/runner/common/update/update_trust_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "windows/runner/common/integrity/file_hash.h"
#include "windows/runner/common/integrity/tests/test_signing.h"
#include "windows/runner/common/update/update_failure_details.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/security/executable_image.h"

namespace kivovpn::update {
namespace {

namespace fs = std::filesystem;
using integrity::RuntimeVersion;
using integrity::test_signing::TestSigner;

// The two stream iterators pick the string's range constructor, so zero bytes inside a program
// survive. A file that cannot be opened gives an empty string, not an error.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary that closes at the end of the statement, so the bytes are flushed
// before Sign or Sha256Of opens the file.
void WriteAll(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

RuntimeVersion BuiltVersion() {
  RuntimeVersion version;
  EXPECT_TRUE(integrity::ParseDottedVersion(KIVOVPN_PROJECT_VERSION, version));
  return version;
}

// The built fixture program with its version block replaced.
std::string WithVersionBlock(std::string_view product, std::array<uint16_t, 4> version) {
  std::string bytes = ReadAll(KIVOVPN_FIXTURE_PROGRAM);
  // The section comes before the debug information, which may name the magic too.
  const size_t at = bytes.find(platform::kVersionBlockMagic);
  EXPECT_NE(at, std::string::npos);
  const auto block =
      platform::EncodeVersionBlock(product, version, platform::kImageFileTypeApplication);
  // Overwrites in place without changing the length, so the file offsets recorded in the program's
  // headers still hold.
  std::copy(block.begin(), block.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  return bytes;
}

std::string Sha256Of(const fs::path& path) {
  const std::string bytes = ReadAll(path);
  std::string hex;
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. After a failure
  // the caller carries on with whatever `hex` holds.
  EXPECT_TRUE(integrity::Sha256HexOfBuffer(
      {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, hex));
  return hex;
}

class UpdateTrustChecksTest : public ::testing::Test {
 protected:
  UpdateTrustChecksTest()
      : publisher_(root_.path() / "publisher", "KivoVPN Publisher"),
        other_(root_.path() / "other", "Other Publisher"),
        stranger_(root_.path() / "stranger", "Untrusted Publisher") {
    // `stranger_` gets no anchor on purpose. Its signature must fail as untrusted, while that of
    // `other_` must pass the trust check and fail only on the publisher.
    publisher_.InstallAnchor(root_.paths());
    other_.InstallAnchor(root_.paths());
  }

  // Writes `bytes` as a program file and signs it with `signer` (none: left unsigned).
  fs::path Program(const std::string& name, const std::string& bytes, const TestSigner* signer) {
    const fs::path path = root_.path() / name;
    WriteAll(path, bytes);
    if (signer != nullptr) {
      EXPECT_EQ(signer->Sign(path), "");
    }
    return path;
  }

  // Declared first because the constructor builds the signers' folders from root_.path(), and
  // members are initialised in declaration order.
  platform::TempRoot root_;
  TestSigner publisher_;
  TestSigner other_;
  TestSigner stranger_;
};

// Each row breaks one step of the package check and, where it matters, every later one too, so the
// row shows which step comes first.
TEST_F(UpdateTrustChecksTest, PackageChecksRunInOrderAndStopAtTheFirstFailure) {
  const RuntimeVersion built = BuiltVersion();
  const std::string fixture = ReadAll(KIVOVPN_FIXTURE_PROGRAM);
  std::string arm64 = fixture;
  // Byte 18 is the low byte of the machine field in a little-endian ELF header. The rest of the
  // file stays as built, so the architecture is the only thing changed in the bytes.
  arm64[18] = static_cast<char>(platform::kMachineAarch64);
  const std::array<uint16_t, 4> built_parts = {static_cast<uint16_t>(built.major),
                                               static_cast<uint16_t>(built.minor),
                                               static_cast<uint16_t>(built.patch), 0};
  auto fourth_part = built_parts;
  fourth_part[3] = 4;
  // A null `signer` leaves the file unsigned, and an empty `code` means that the row must pass.
  struct Case {
    const char* name;
    std::string bytes;
    const TestSigner* signer;
    bool right_digest;
    std::string code;
    std::string stage;
    uint32_t trust_status;
  };
  // The order shown is architecture, digest, signature, publisher, version. The Arm64 row also has
  // a wrong digest and an untrusted signer, so a digest check run first would report
  // update_hash_mismatch there.
  const Case cases[] = {
      {"an installer database, not a program", std::string("\xD0\xCF\x11\xE0 installer", 14),
       &publisher_, true, "update_package_architecture_mismatch", "package_architecture", 0},
      {"an Arm64 program, before its digest", arm64, &stranger_, false,
       "update_package_architecture_mismatch", "package_architecture", 0},
      {"another digest, before the signature", fixture, nullptr, false, "update_hash_mismatch",
       "package_hash", 0},
      {"unsigned", fixture, nullptr, true, "update_signature_invalid", "package_signature",
       platform::kTrustENoSignature},
      {"signed by an untrusted authority", fixture, &stranger_, true, "update_signature_invalid",
       "package_signature", platform::kCertEUntrustedRoot},
      {"another trusted publisher, before the version", WithVersionBlock("KivoVPN", {9, 9, 9, 0}),
       &other_, true, "update_publisher_mismatch", "package_publisher", 0},
      {"another version", WithVersionBlock("KivoVPN", {9, 9, 9, 0}), &publisher_, true,
       "update_package_version_mismatch", "package_version", 0},
      {"a fourth version part", WithVersionBlock("KivoVPN", fourth_part), &publisher_, true,
       "update_package_version_mismatch", "package_version", 0},
      {"another product", WithVersionBlock("KivoVPN Beta", built_parts), &publisher_, true,
       "update_package_version_mismatch", "package_version", 0},
      {"the expected package", fixture, &publisher_, true, "", "", 0},
  };
  // Gives each row a file name of its own, package-0 to package-9.
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = Program("package-" + std::to_string(index++), c.bytes, c.signer);
    // Taken from the file after Program has signed it, so it covers the bytes that the check will
    // read. The wrong digest still has 64 hexadecimal digits, so it fails by its value and not by
    // its form.
    std::string digest = c.right_digest ? Sha256Of(path) : std::string(64, 'a');
    // The digest is compared in either case.
    std::ranges::transform(digest, digest.begin(), [](char ch) { return std::toupper(ch); });
    integrity::OpenedFile package;
    ASSERT_TRUE(integrity::OpenRegularFile(package, path, false));
    // Starts with all five fields filled, so the passing row also proves that a success clears
    // what an earlier step left.
    UpdateFailure failure{"stale", "stale", 1, 2, 3};
    const bool passed = VerifyUpdatePackage(package, digest, built, publisher_.SignerSubject(),
                                            &failure, root_.paths());
    EXPECT_EQ(passed, c.code.empty());
    EXPECT_EQ(failure,
              (UpdateFailure{c.code, c.stage, 0, 0, static_cast<int32_t>(c.trust_status)}));
  }
}

TEST_F(UpdateTrustChecksTest, RunningProgramIdentification) {
  const std::string fixture = ReadAll(KIVOVPN_FIXTURE_PROGRAM);
  struct Case {
    const char* name;
    fs::path path;
    std::string code;
    std::string stage;
    uint32_t trust_status;
  };
  // The files are written and signed while the table is built. "absent" is never written, so its
  // row fails at opening.
  const Case cases[] = {
      {"missing", root_.path() / "absent", "update_application_open_failed", "application_open", 0},
      {"not a program", Program("script", "#!/bin/sh\n", &publisher_),
       "update_application_architecture_mismatch", "application_architecture", 0},
      // Only the running program itself is "unsigned"; a package without signature is "invalid".
      {"unsigned", Program("unsigned", fixture, nullptr), "update_unsigned_application",
       "application_signature", platform::kTrustENoSignature},
      {"untrusted", Program("untrusted", fixture, &stranger_),
       "update_application_signature_invalid", "application_signature",
       platform::kCertEUntrustedRoot},
      {"signed", Program("signed", fixture, &publisher_), "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedProgram program;
    UpdateFailure failure;
    EXPECT_EQ(IdentifyProgram(c.path, program, failure, root_.paths()), c.code.empty());
    EXPECT_EQ(failure,
              (UpdateFailure{c.code, c.stage, 0, 0, static_cast<int32_t>(c.trust_status)}));
    // The signer is filled in only on success. The unsigned and untrusted rows must leave it
    // empty, even though a file was read.
    EXPECT_EQ(program.signer, c.code.empty() ? publisher_.SignerSubject() : std::vector<uint8_t>{});
    // Once opened, the file stays open through a later failure, so "missing" is the one row that
    // expects it closed.
    EXPECT_EQ(program.file.IsOpen(), c.code.empty() || c.stage != "application_open");
  }
}

// The code itself never appears in the map, so the first row, which has nothing else set, expects
// an empty one. The two large numbers go opposite ways: trust_status keeps its 32 bits and reads
// negative (2148204800 - 2^32 = -2146762496), while windows_error is widened to 64 bits, so
// 0xC0000005 reads 3221225477.
TEST(UpdateFailureDetails, KeysOnlyForWhatIsSet) {
  using codec::TypedValue;
  using codec::TypedValueMap;
  struct Case {
    UpdateFailure failure;
    TypedValueMap details;
  };
  const Case cases[] = {
      {{"update_prepare_failed", "", 0, 0, 0}, {}},
      {{"update_signature_invalid", "package_signature", 0, 0,
        static_cast<int32_t>(platform::kTrustENoSignature)},
       {{"stage", "package_signature"}, {"trust_status", int32_t{-2146762496}}}},
      {{"update_download_timeout", "download_deadline", 1460, 0, 0},
       {{"stage", "download_deadline"}, {"windows_error", int64_t{1460}}}},
      // An unsigned error of 2^31 or more stays positive.
      {{"update_install_failed", "install_exit", 0xC0000005, 0, 0},
       {{"stage", "install_exit"}, {"windows_error", int64_t{0xC0000005}}}},
      {{"update_download_http_error", "download_http", 0, 404, 0},
       {{"stage", "download_http"}, {"http_status", int32_t{404}}}},
  };
  for (const Case& c : cases) {
    // Equal values have equal kinds: 1460 as an int32 would not match.
    EXPECT_EQ(TypedValue(UpdateFailureDetails(c.failure)), TypedValue(c.details)) << c.failure.code;
  }
}

}  // namespace
}  // namespace kivovpn::update
