/*
 * Runs ApplyInstallerUpdate in this process against a small installation built in a temporary
 * root. The fixture lays out the installed programs, signs the client and the package, and fills
 * an ApplierContext whose callbacks answer from the fixture's own fields. A test changes those
 * fields or the package, builds matching arguments and applies them, then looks at the returned
 * code, the staging folders and the report of the probe that stands for the installer.
 */
#include "windows/runner/update/applier/installer_apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "windows/runner/common/integrity/image_checks.h"
#include "windows/runner/common/integrity/tests/test_signing.h"
#include "windows/runner/common/registry_paths.h"
#include "windows/runner/common/update/portable_marker.h"
#include "windows/runner/common/update/update_staging.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/registry/testing/fake_installer_registry.h"
#include "windows/runner/update/applier/tests/applier_test_support.h"

namespace kivovpn::update {
namespace {

namespace fs = std::filesystem;
using integrity::RuntimeVersion;
using integrity::test_signing::TestSigner;
using testing::WithVersionBlock;
using testing::WriteAll;

// Each reading of the time is `step` ms later than the one before.
class SteppingClock final : public platform::Clock {
 public:
  explicit SteppingClock(uint64_t step) : step_(step) {}
  // The advance happens on reading, so time passes without sleeping; the field is mutable because
  // NowMs is const. With a step of 1 the first reading is 1,000,001.
  uint64_t NowMs() const override { return now_ += step_; }

 private:
  uint64_t step_;
  mutable uint64_t now_ = 1'000'000;
};

// A protected installation in a private machine root, with its install record: the service, a
// signed client one patch below the package (1.4.2) and the applier's own path beside them; the
// offered package is the installer probe with the version block of 1.4.3, signed.
class InstallerApplyTest : public ::testing::Test {
 protected:
  InstallerApplyTest()
      : publisher_(root_.path() / "publisher", "KivoVPN Publisher"),
        other_(root_.path() / "other", "Other Publisher") {
    // Both signers get their anchor in the root, so a package of the other one differs in who
    // signed it and not in a lacking anchor.
    publisher_.InstallAnchor(root_.paths());
    other_.InstallAnchor(root_.paths());
    fs::create_directories(install_);
    fs::create_directories(root_.paths().MachineState());
    for (const fs::path& folder : {root_.paths().ProgramFiles(), install_,
                                   root_.paths().ProgramData(), root_.paths().MachineState()}) {
      // Sets the exact mode, because the one given at creation depends on the umask of whoever
      // runs the tests.
      fs::permissions(folder, fs::perms(0755));
    }
    fs::copy_file(KIVOVPN_SERVICE_BINARY, install_ / "kivovpn-service");
    // The version block is written before signing, as changing the bytes afterwards would leave
    // the signature of other content.
    WriteAll(install_ / "kivovpn_windows",
             WithVersionBlock(KIVOVPN_INSTALLER_PROBE, integrity::kProductName, kInstalled));
    EXPECT_EQ(publisher_.Sign(install_ / "kivovpn_windows"), "");
    fs::copy_file(KIVOVPN_UPDATE_APPLIER, install_ / "kivovpn-update");
    // The client was written as a plain data file and has no execute permission until this loop.
    for (const char* name : {"kivovpn-service", "kivovpn_windows", "kivovpn-update"}) {
      fs::permissions(install_ / name, fs::perms(0755));
    }
    fs::create_directories(packages_);
    Package(kOffered, publisher_);
    // The tests look for the probe's report in this folder. Its path stays in the environment
    // until the destructor removes it.
    fs::create_directories(probe_);
    ::setenv("KIVOVPN_INSTALLER_PROBE", probe_.c_str(), 1);

    // The record names the service, while the mode detection below is told that the module is the
    // client; both lie in the same folder.
    installer_.products.push_back({"{product}", platform::kInstallContextMachine,
                                   platform::kInstallStateLocal,
                                   (install_ / "kivovpn-service").string()});
    context_.paths = root_.paths();
    context_.clock = &clock_;
    context_.is_native_x64 = [] { return true; };
    context_.is_elevated = [] { return true; };
    // The path is read at each call, so a test can pose as a renamed applier by changing the
    // field, without touching a file.
    context_.module_path = [this] { return applier_path_; };
    context_.installation_mode = [this] {
      client::InstallationSources sources;
      sources.module_path = [this](uint32_t& error) -> std::optional<fs::path> {
        error = 0;
        return install_ / "kivovpn_windows";
      };
      sources.installer = &installer_;
      sources.component_code = common::kServiceComponentCode;
      return client::DetectInstallationMode(sources);
    };
  }
  ~InstallerApplyTest() override { ::unsetenv("KIVOVPN_INSTALLER_PROBE"); }

  // Replaces the package at its one fixed path. Arguments hashes whatever lies there, so it has to
  // be called after this.
  void Package(const RuntimeVersion& version, const TestSigner& signer) {
    WriteAll(package_, WithVersionBlock(KIVOVPN_INSTALLER_PROBE, integrity::kProductName, version));
    EXPECT_EQ(signer.Sign(package_), "");
  }

  // The digest is taken from the current file, so it matches even an altered package and a refusal
  // must come from another check. The version is the caller's claim and is not read from the
  // package.
  UpdaterArguments Arguments(const RuntimeVersion& version) {
    UpdaterArguments arguments;
    arguments.mode = UpdaterMode::kInstaller;
    arguments.source = package_.native();
    arguments.sha256 = testing::Sha256Of(package_);
    arguments.version = version;
    return arguments;
  }

  std::vector<fs::path> StagingFolders() const {
    std::vector<fs::path> folders;
    const fs::path updates = root_.paths().MachineState() / kUpdatesFolderName;
    // With the error code given, a missing updates folder yields an empty list instead of an
    // exception.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(updates, error)) folders.push_back(entry);
    return folders;
  }

  // The probe's report once it has written one (at most 20 s).
  std::string AwaitReport() const {
    // The probe runs on its own after the apply has returned, so its report has to be awaited. If
    // none appears, the result is an empty string and the comparison fails instead of hanging.
    for (int i = 0; i < 400 && !fs::exists(probe_ / "report"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return testing::ReadAll(probe_ / "report");
  }

  static constexpr RuntimeVersion kInstalled{1, 4, 2};
  static constexpr RuntimeVersion kOffered{1, 4, 3};

  // Order matters: members are initialised as declared, and the signers and paths below are built
  // from root_, then from install_ and packages_.
  platform::TempRoot root_;
  TestSigner publisher_;
  TestSigner other_;
  fs::path install_ = root_.paths().ProgramFiles() / "KivoVPN";
  fs::path applier_path_ = install_ / "kivovpn-update";
  fs::path packages_ = root_.path() / "packages";
  fs::path package_ = packages_ / "KivoVPN-Setup";
  fs::path probe_ = root_.path() / "probe";
  platform::FakeInstallerRegistry installer_;
  SteppingClock clock_{1};
  ApplierContext context_;
};

TEST_F(InstallerApplyTest, StartsTheVerifiedStagedCopyAsRootWithNothingInherited) {
  ASSERT_EQ(ApplyInstallerUpdate(Arguments(kOffered), context_), platform::kErrorSuccess);
  const std::vector<fs::path> folders = StagingFolders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path staged = folders[0] / kInstallerPackageName;
  const std::string report = AwaitReport();
  std::ostringstream expected;
  // The whole report is compared, so one more inherited descriptor would show up as an extra line
  // and fail the test. The working folder is the staging folder itself.
  expected << "fd 0 /dev/null\nfd 1 /dev/null\nfd 2 /dev/null\n"
           << "arg " << staged.native() << "\n"
           << "euid 0\n"
           << "cwd " << folders[0].native() << "\n";
  EXPECT_EQ(report, expected.str());
  // The copy stays for the installer: root's alone, byte for byte the package.
  struct stat status {};
  ASSERT_EQ(::stat(staged.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  // The mask keeps the set-id and sticky bits in the comparison, so none of them may be set
  // either.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(testing::ReadAll(staged), testing::ReadAll(package_));
}

TEST_F(InstallerApplyTest, RefusalsStartNothingAndLeaveNoStaging) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    RuntimeVersion offered;
    uint32_t code;
  };
  // Each reading jumps by the whole limit, so the second one already finds the time used up.
  SteppingClock slow(kInstallerApplyLimitMs);
  const std::vector<Case> cases = {
      {"equal version", [&] { Package(kInstalled, publisher_); }, kInstalled, 5},
      {"another signer", [&] { Package(kOffered, other_); }, kOffered, 13},
      {"a renamed applier", [&] { applier_path_ = install_ / "kivovpn-update-old"; }, kOffered, 5},
      {"the portable marker",
       [&] { WriteAll(install_ / kPortableMarkerName, std::string(kPortableMarkerText)); },
       kOffered, 5},
      {"not root", [&] { context_.is_elevated = [] { return false; }; }, kOffered, 740},
      {"not native x64", [&] { context_.is_native_x64 = [] { return false; }; }, kOffered, 193},
      {"90 s of checks", [&] { context_.clock = &slow; }, kOffered, 1460},
  };
  for (const Case& c : cases) {
    // The cases share one fixture. Context and path are saved and put back around each, so that a
    // change such as the missing root rights cannot decide the next case.
    const ApplierContext saved = context_;
    const fs::path saved_path = applier_path_;
    // Comes before arrange, which may overwrite the package again; this undoes the package left by
    // the case before.
    Package(kOffered, publisher_);
    c.arrange();
    EXPECT_EQ(ApplyInstallerUpdate(Arguments(c.offered), context_), c.code) << c.name;
    // Also holds when the updates folder was never made, as StagingFolders then returns an empty
    // list.
    EXPECT_TRUE(StagingFolders().empty()) << c.name;
    EXPECT_FALSE(fs::exists(probe_ / "report")) << c.name;
    context_ = saved;
    applier_path_ = saved_path;
    // Removing a file that is not there is no error, so this can run after every case; a marker
    // left behind would still be there in the later ones.
    fs::remove(install_ / kPortableMarkerName);
  }
}

}  // namespace
}  // namespace kivovpn::update
