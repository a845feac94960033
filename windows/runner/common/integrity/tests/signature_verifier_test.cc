#include "windows/runner/common/integrity/signature_verifier.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "windows/runner/common/integrity/tests/test_signing.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::integrity {
namespace {

namespace fs = std::filesystem;
using platform::kErrorSuccess;

// A clock an hour ahead: every file the test writes counts as settled, so verdicts are kept.
std::chrono::system_clock::time_point AnHourAhead() {
  return std::chrono::system_clock::now() + std::chrono::hours(1);
}

// File times have the file system's clock tick as their grain; a pause makes the next change show.
void LetTheFileClockTick() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

void FlipByte(const fs::path& path, std::streamoff at) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(at);
  const char byte = static_cast<char>(file.get() ^ 1);
  file.seekp(at);
  file.put(byte);
}

class SignatureVerifierTest : public ::testing::Test {
 protected:
  SignatureVerifierTest() {
    fs::create_directories(program_.parent_path());
    fs::copy_file(KIVOVPN_FIXTURE_PROGRAM, program_);
    alpha_.InstallAnchor(root_.paths());
    EXPECT_EQ(alpha_.Sign(program_), "");
    LetTheFileClockTick();
  }

  uint32_t Verify(SignatureVerifier& verifier) {
    OpenedFile file;
    EXPECT_TRUE(OpenRegularFile(file, program_, false));
    return verifier.Verify(file);
  }

  platform::TempRoot root_;
  const fs::path program_ = root_.path() / "opt/KivoVPN/program";
  const test_signing::TestSigner alpha_{root_.path() / "keys", "Alpha"};
};

TEST_F(SignatureVerifierTest, KeepsAVerdictOnlyWhileTheFileIsUnchanged) {
  SignatureVerifier verifier(root_.paths(), AnHourAhead);
  EXPECT_EQ(Verify(verifier), kErrorSuccess);
  EXPECT_EQ(Verify(verifier), kErrorSuccess);
  EXPECT_EQ(verifier.full_verifications(), 1u);

  // Changed in place, same size: verified again, through the descriptor already held too.
  OpenedFile held;
  ASSERT_TRUE(OpenRegularFile(held, program_, false));
  FlipByte(program_, 100);
  EXPECT_EQ(verifier.Verify(held), platform::kTrustEBadDigest);
  EXPECT_EQ(Verify(verifier), platform::kTrustEBadDigest);
  EXPECT_EQ(verifier.full_verifications(), 2u);
  LetTheFileClockTick();
  FlipByte(program_, 100);
  EXPECT_EQ(Verify(verifier), kErrorSuccess);
  EXPECT_EQ(verifier.full_verifications(), 3u);

  // Replaced by another file under the same name: a new identity, verified again and refused.
  const fs::path other = program_.parent_path() / "other";
  fs::copy_file(program_, other);
  const test_signing::TestSigner stranger(root_.path() / "keys", "Stranger");
  ASSERT_EQ(stranger.Sign(other), "");
  fs::rename(other, program_);
  EXPECT_EQ(Verify(verifier), platform::kCertEUntrustedRoot);
  EXPECT_EQ(Verify(verifier), platform::kCertEUntrustedRoot);
  EXPECT_EQ(verifier.full_verifications(), 4u);
}

TEST_F(SignatureVerifierTest, ReloadsTheAnchorsWhenTheirFolderChanges) {
  SignatureVerifier verifier(root_.paths(), AnHourAhead);
  EXPECT_EQ(Verify(verifier), kErrorSuccess);

  const fs::path anchor = root_.paths().TrustAnchors() / "Alpha.pem";
  const fs::path aside = root_.path() / "Alpha.pem";
  fs::rename(anchor, aside);
  EXPECT_EQ(Verify(verifier), platform::kCertEUntrustedRoot);
  fs::rename(aside, anchor);
  EXPECT_EQ(Verify(verifier), kErrorSuccess);

  // An anchor rewritten in place, its folder's entries unchanged: read again all the same.
  const test_signing::TestSigner stranger(root_.path() / "keys", "Stranger");
  const auto rewrite = [&anchor](const fs::path& from) {
    std::ifstream source(from, std::ios::binary);
    std::ofstream(anchor, std::ios::binary | std::ios::trunc) << source.rdbuf();
  };
  rewrite(stranger.ca_certificate());
  EXPECT_EQ(Verify(verifier), platform::kCertEUntrustedRoot);
  LetTheFileClockTick();
  rewrite(alpha_.ca_certificate());
  EXPECT_EQ(Verify(verifier), kErrorSuccess);

  // An anchor that anyone may change no longer counts; neither does one under such a folder.
  fs::permissions(anchor, fs::perms(0666));
  EXPECT_EQ(Verify(verifier), platform::kCertEUntrustedRoot);
  fs::permissions(anchor, fs::perms(0644));
  EXPECT_EQ(Verify(verifier), kErrorSuccess);
  fs::permissions(root_.paths().TrustAnchors().parent_path(), fs::perms(0777));
  EXPECT_EQ(Verify(verifier), platform::kCertEUntrustedRoot);
  fs::permissions(root_.paths().TrustAnchors().parent_path(), fs::perms(0755));
  EXPECT_EQ(Verify(verifier), kErrorSuccess);

  // A folder above the anchors replaced by another of the same name: its anchors are not the
  // ones parsed, and the old ones count again only once it is back.
  const fs::path above = root_.paths().TrustAnchors().parent_path();
  const fs::path above_aside = root_.path() / "above-aside";
  fs::rename(above, above_aside);
  fs::create_directories(root_.paths().TrustAnchors());
  EXPECT_EQ(Verify(verifier), platform::kCertEUntrustedRoot);
  fs::remove_all(above);
  fs::rename(above_aside, above);
  EXPECT_EQ(Verify(verifier), kErrorSuccess);

  // Another anchor put beside it, the program unchanged: the anchors and the verdict are new.
  const uint64_t before = verifier.full_verifications();
  const test_signing::TestSigner beta(root_.path() / "keys", "Beta");
  beta.InstallAnchor(root_.paths());
  EXPECT_EQ(Verify(verifier), kErrorSuccess);
  EXPECT_EQ(verifier.full_verifications(), before + 1);

  // Another entry of a folder above them coming and changing: the anchors and verdict stay.
  const fs::path beside = root_.paths().TrustAnchors().parent_path() / "unrelated";
  std::ofstream(beside) << "x";
  fs::permissions(beside, fs::perms(0666));
  fs::remove(beside);
  EXPECT_EQ(Verify(verifier), kErrorSuccess);
  EXPECT_EQ(verifier.full_verifications(), before + 1);
}

// Mounts come and go on a machine all the time (each network namespace is one): only a mount over
// a path the anchors came from makes them stale, not one elsewhere.
TEST_F(SignatureVerifierTest, KeepsItsVerdictAcrossMountsElsewhereButNotOverTheAnchors) {
  // In a mount namespace of the test's own, none of its mounts reaches the machine.
  if (::unshare(CLONE_NEWNS) != 0) {
    return platform::MissingPrerequisite("a mount namespace: " + std::string(strerror(errno)));
  }
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  SignatureVerifier verifier(root_.paths(), AnHourAhead);
  EXPECT_EQ(Verify(verifier), kErrorSuccess);

  const fs::path elsewhere = root_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_EQ(::mount("none", elsewhere.c_str(), "tmpfs", 0, nullptr), 0) << strerror(errno);
  EXPECT_EQ(Verify(verifier), kErrorSuccess);
  ASSERT_EQ(::umount2(elsewhere.c_str(), 0), 0) << strerror(errno);
  EXPECT_EQ(Verify(verifier), kErrorSuccess);
  EXPECT_EQ(verifier.full_verifications(), 1u);

  // An empty file system over the anchors' folder hides them; gone again, they count again.
  const fs::path anchors = root_.paths().TrustAnchors();
  ASSERT_EQ(::mount("none", anchors.c_str(), "tmpfs", 0, nullptr), 0) << strerror(errno);
  EXPECT_EQ(Verify(verifier), platform::kCertEUntrustedRoot);
  ASSERT_EQ(::umount2(anchors.c_str(), 0), 0) << strerror(errno);
  EXPECT_EQ(Verify(verifier), kErrorSuccess);
}

TEST_F(SignatureVerifierTest, KeepsNothingWhileTheFileIsFresh) {
  // With the real clock the program was signed just now: a change within the same tick of the
  // file system's clock could keep its times, so nothing is kept yet.
  SignatureVerifier verifier(root_.paths());
  EXPECT_EQ(Verify(verifier), kErrorSuccess);
  EXPECT_EQ(Verify(verifier), kErrorSuccess);
  EXPECT_EQ(verifier.full_verifications(), 2u);

  OpenedFile closed;
  EXPECT_EQ(verifier.Verify(closed), platform::kTrustENoSignature);
}

}  // namespace
}  // namespace kivovpn::integrity
