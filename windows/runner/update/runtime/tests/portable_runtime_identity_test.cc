/*
 * Covers the two steps before a portable broker can run: CheckLauncherIdentity compares launcher,
 * client and service as one release of one maker, and StageVerifiedRuntime then puts the runtime
 * into its folder and hands back the service held open. The identity filled by the first step is
 * the input of the second. Every test starts from a fresh, valid portable folder and changes one
 * thing at a time.
 */
#include "windows/runner/update/runtime/portable_runtime_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "windows/runner/common/runtime/tests/runtime_folder_fixture.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::runtime_launcher {
namespace {

namespace fs = std::filesystem;
using runtime::test_fixture::RuntimeFolderFixture;

// Answers yes on every host, so staging does not depend on the machine running the tests.
class NativeMachine final : public platform::MachineProbe {
 public:
  bool IsNativeX64() const override { return true; }
};

// A portable folder of one release: the signed launcher with its manifest, the signed client and
// the runtime's files, and nothing staged under the program folder yet.
class PortableRuntimeIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = fixture_.StagePortableFolder();
    portable_ = client_.parent_path();
  }

  uint32_t Identity(LauncherIdentity& identity) {
    return CheckLauncherIdentity(fixture_.launcher(), client_, fixture_.paths(), identity);
  }

  RuntimeFolderFixture fixture_;
  fs::path portable_;
  fs::path client_;
  platform::FakeClock clock_;
  platform::FakeSleeper sleeper_{clock_};
  NativeMachine machine_;
  // Declared last because it is built from the members above, and members are initialized in the
  // order of their declaration.
  runtime::StagingContext context_{fixture_.paths(), clock_, sleeper_, machine_};
};

TEST_F(PortableRuntimeIdentityTest, OneReleaseIsStagedAndItsServiceHeld) {
  LauncherIdentity identity;
  ASSERT_EQ(Identity(identity), platform::kErrorSuccess);
  EXPECT_EQ(identity.manifest.digest, fixture_.manifest().digest);
  fs::path folder;
  integrity::OpenedFile staged;
  ASSERT_EQ(StageVerifiedRuntime(identity, context_, folder, staged), platform::kErrorSuccess);
  EXPECT_EQ(folder, fixture_.folder());
  EXPECT_TRUE(staged.IsOpen());
  EXPECT_EQ(staged.path(), folder / "kivovpn-service");
}

TEST_F(PortableRuntimeIdentityTest, ACallerOrServiceOfAnotherMakerOrReleaseIsRefused) {
  const integrity::test_signing::TestSigner other(fixture_.root().path() / "other", "Other Maker");
  // With the other maker's anchor installed as well, a refusal has to come from the signers
  // differing and not from an unknown one.
  other.InstallAnchor(fixture_.paths());
  const std::vector<uint8_t> program = runtime::test_fixture::BuiltProgram();
  integrity::RuntimeVersion newer = runtime::test_fixture::VersionOf(program);
  // One patch step is enough: the client is still signed by the right maker, yet it must fail with
  // the revision error instead of access denied.
  ++newer.patch;
  struct Case {
    const char* name;
    fs::path file;
    std::vector<uint8_t> content;
    bool other_signer;
    uint32_t code;
  };
  const Case cases[] = {
      {"a client of another maker", client_, program, true, platform::kErrorAccessDenied},
      {"a client of another release", client_, runtime::test_fixture::WithVersion(program, newer),
       false, platform::kErrorRevisionMismatch},
      {"a service of another maker", portable_ / "kivovpn-service", program, true,
       platform::kErrorAccessDenied},
  };
  for (const Case& c : cases) {
    // Each case replaces one file and puts it back at the end, so the next one again starts from a
    // valid folder.
    const std::vector<uint8_t> saved = runtime::test_fixture::ReadWholeFile(c.file);
    runtime::test_fixture::SignedCopy(c.file, c.content,
                                      c.other_signer ? other : fixture_.signer());
    LauncherIdentity identity;
    EXPECT_EQ(Identity(identity), c.code) << c.name;
    runtime::test_fixture::WriteTestFile(c.file, saved);
  }
  // A missing service gets the same code as one signed by another maker.
  fs::remove(portable_ / "kivovpn-service");
  LauncherIdentity identity;
  EXPECT_EQ(Identity(identity), platform::kErrorAccessDenied);
}

TEST_F(PortableRuntimeIdentityTest, AStagedServiceThatChangedIsNotUsed) {
  LauncherIdentity identity;
  ASSERT_EQ(Identity(identity), platform::kErrorSuccess);
  fs::path folder;
  integrity::OpenedFile staged;
  ASSERT_EQ(StageVerifiedRuntime(identity, context_, folder, staged), platform::kErrorSuccess);
  // Lets go of the held service before its file is rewritten.
  staged.Close();
  std::vector<uint8_t> bytes = runtime::test_fixture::ReadWholeFile(folder / "kivovpn-service");
  // Flips the lowest bit of the last byte, so the size stays the same and only a look at the
  // content can tell.
  bytes.back() ^= 1;
  runtime::test_fixture::WriteTestFile(folder / "kivovpn-service", bytes);
  fs::path again;
  // The identity is the one that worked before, which leaves the altered staged file as the only
  // difference.
  EXPECT_NE(StageVerifiedRuntime(identity, context_, again, staged), platform::kErrorSuccess);
  // On failure no folder is reported, so a caller cannot go on with the altered one.
  EXPECT_TRUE(again.empty());
}

}  // namespace
}  // namespace kivovpn::runtime_launcher
