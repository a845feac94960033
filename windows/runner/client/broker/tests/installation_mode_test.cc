/*
 * Checks that a client is judged installed, portable or unavailable from its own program path, a
 * marker file beside it and the installer's records of the service component. One fixture feeds
 * detection scripted records from a fake and real folders under a temporary root; a second one
 * reads records written to a registry store under such a root. Between them, the path rules are
 * tested as plain functions. A detection has two results, the returned mode and the thread's last
 * error, so the error has to be read before another call can change it.
 */
#include "windows/runner/client/broker/installation_mode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "windows/runner/common/registry_paths.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/testing/test_child.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/platform/registry/testing/fake_installer_registry.h"

namespace kivovpn::client {
namespace {

namespace fs = std::filesystem;
using platform::FakeInstallerRegistry;
using Product = FakeInstallerRegistry::Product;

class InstallationModeTest : public ::testing::Test {
 protected:
  InstallationModeTest() {
    fs::create_directories(folder_);
    fs::create_directories(other_);
  }

  // Detects for a client at `program`, and gives the thread's last error beside the mode.
  std::pair<InstallationMode, uint32_t> Detect(std::optional<fs::path> program,
                                               uint32_t path_error = 0) {
    // The sources only borrow: the lambda refers to this call's parameters and the installer is a
    // plain pointer, so they must not outlive the call.
    InstallationSources sources;
    sources.module_path = [&](uint32_t& error) {
      error = path_error;
      return program;
    };
    sources.installer = &installer_;
    sources.component_code = common::kServiceComponentCode;
    // Detection has to overwrite this value even when it succeeds. If it left the last error
    // alone, the rows expecting 0 would see 999.
    platform::SetLastError(999);
    const InstallationMode mode = DetectInstallationMode(sources);
    return {mode, platform::GetLastError()};
  }
  // Only the folder exists on disk; no program file is created in it, so detection here works from
  // the path alone.
  std::pair<InstallationMode, uint32_t> Detect() { return Detect(folder_ / "kivovpn_windows"); }

  // The unnamed stream closes at the end of the statement, so the text is on disk before the next
  // detection looks for it.
  void WriteMarker() {
    std::ofstream(folder_ / update::kPortableMarkerName) << "KivoVPN portable v1\n";
  }
  std::string Service(const fs::path& folder) const {
    return (folder / "kivovpn-service").string();
  }

  // The root must stay declared first: both folders are built from its path, and members are
  // initialized in declaration order.
  platform::TempRoot root_;
  fs::path folder_ = root_.path() / "KivoVPN";
  fs::path other_ = root_.path() / "Elsewhere";
  FakeInstallerRegistry installer_;
};

constexpr auto kInstalled = InstallationMode::kInstalled;
constexpr auto kPortable = InstallationMode::kPortable;
constexpr auto kUnavailable = InstallationMode::kUnavailable;

TEST_F(InstallationModeTest, DecisionTable) {
  struct Case {
    const char* name;
    std::vector<Product> products;
    InstallationMode mode;
    uint32_t error;
  };
  // The two paths differ only in the folder, so a row using one or the other tests where the
  // service is, not what it is called.
  const std::string here = Service(folder_);
  const std::string there = Service(other_);
  // A product lists its code, install context, component state and path; context 2 is per-user,
  // state 1 advertised, 2 absent and 3 installed locally. A record for another folder does not end
  // the walk: with {P1} there and {P2} here the answer is installed. A record that cannot be
  // judged does end it: when {P1} is per-user, the matching {P2} no longer helps and the mode is
  // unavailable.
  const std::vector<Case> cases = {
      {"no product claims the component", {}, kPortable, 0},
      {"installed here", {{"{P1}", 4, 3, here}}, kInstalled, 0},
      {"only another folder", {{"{P1}", 4, 3, there}}, kPortable, 0},
      {"second product is here", {{"{P1}", 4, 3, there}, {"{P2}", 4, 3, here}}, kInstalled, 0},
      {"trailing separators",
       {{"{P1}", 4, 3, folder_.string() + "//kivovpn-service"}},
       kUnavailable,
       platform::kErrorBadConfiguration},
      {"another file name",
       {{"{P1}", 4, 3, (folder_ / "kivovpn_windows").string()}},
       kUnavailable,
       platform::kErrorBadConfiguration},
      {"advertised only", {{"{P1}", 4, 1, here}}, kUnavailable, platform::kErrorBadConfiguration},
      {"absent", {{"{P1}", 4, 2, here}}, kUnavailable, platform::kErrorBadConfiguration},
      {"path longer than the buffer",
       {{"{P1}", 4, 3, "/" + std::string(40000, 'a')}},
       kUnavailable,
       platform::kErrorMoreData},
      {"per-user product",
       {{"{P1}", 2, 3, there}, {"{P2}", 4, 3, here}},
       kUnavailable,
       platform::kErrorBadConfiguration},
      {"relative component path",
       {{"{P1}", 4, 3, "KivoVPN/kivovpn-service"}},
       kUnavailable,
       platform::kErrorBadConfiguration},
      {"null inside the path",
       {{"{P1}", 4, 3, here + std::string(1, '\0') + "x"}},
       kUnavailable,
       platform::kErrorBadConfiguration},
  };
  for (const Case& c : cases) {
    // Assignment replaces the whole list, so no row inherits products from the row before it.
    installer_.products = c.products;
    EXPECT_EQ(Detect(), std::pair(c.mode, c.error)) << c.name;
  }
}

TEST_F(InstallationModeTest, ARegularMarkerFileWinsButAFolderOfThatNameIsIgnored) {
  installer_.products = {{"{P1}", 4, 3, Service(folder_)}};
  // The folder has to be removed before the marker is written, because a file stream cannot open a
  // path that is a directory.
  fs::create_directory(folder_ / update::kPortableMarkerName);
  // This detection accounts for both enumerations counted at the end: index 0 gives {P1} and index
  // 1 reports that there are no more.
  EXPECT_EQ(Detect(), std::pair(kInstalled, 0u));
  fs::remove(folder_ / update::kPortableMarkerName);
  WriteMarker();
  EXPECT_EQ(Detect(), std::pair(kPortable, 0u));
  // The marker alone decides: the records were not read for it.
  EXPECT_EQ(installer_.enumerations, 2);
}

// A marker that cannot be looked at is no reason to guess: an account that may not search the
// folder gets unavailable with access denied.
TEST_F(InstallationModeTest, AMarkerThatCannotBeReadMakesDetectionUnavailable) {
  constexpr uint32_t kNobody = 65534;
  const fs::path locked = root_.path() / "locked";
  fs::create_directories(locked / "KivoVPN");
  // Replacing the permissions with the owner's alone gives mode 0700. The account running the test
  // could still enter, which is why detection runs in a child under another account.
  fs::permissions(locked, fs::perms::owner_all, fs::perm_options::replace);
  auto child = platform::TestChild::Start(
      [&] {
        const auto [mode, error] = Detect(locked / "KivoVPN/kivovpn_windows");
        // The child hands back a single number, so the mode goes in the upper 16 bits and the
        // error in the lower 16. Access denied is 5, which fits; an error above 65535 would spill
        // into the mode.
        return static_cast<uint32_t>(mode) << 16 | error;
      },
      kNobody);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Join(),
            static_cast<uint32_t>(kUnavailable) << 16 | platform::kErrorAccessDenied);
}

TEST_F(InstallationModeTest, EnumerationFailuresAndTheProductLimit) {
  installer_.failing_index = 0;
  installer_.failure = platform::kErrorAccessDenied;
  EXPECT_EQ(Detect(), std::pair(kUnavailable, platform::kErrorAccessDenied));
  // Turns the scripted failure off: the walk gives up long before it could reach this index.
  installer_.failing_index = UINT32_MAX;

  // Fills indexes 0 to 254 with products in the other folder. 255 products are still walked to the
  // end and give portable; the 256th, {P255}, makes the result unavailable although its record is
  // as valid as the others.
  for (int i = 0; i < 255; ++i) {
    installer_.products.push_back({"{P" + std::to_string(i) + "}", 4, 3, Service(other_)});
  }
  EXPECT_EQ(Detect(), std::pair(kPortable, 0u));
  installer_.products.push_back({"{P255}", 4, 3, Service(other_)});
  EXPECT_EQ(Detect(), std::pair(kUnavailable, platform::kErrorBadConfiguration));
}

TEST_F(InstallationModeTest, TheProgramPathMustBeReadableAndAcceptable) {
  EXPECT_EQ(Detect(std::nullopt, platform::kErrorAccessDenied),
            std::pair(kUnavailable, platform::kErrorAccessDenied));
  // A missing path with error 0 must not pass for success, so detection supplies a bad
  // configuration error of its own.
  EXPECT_EQ(Detect(std::nullopt, 0), std::pair(kUnavailable, platform::kErrorBadConfiguration));
  // The slash and 32767 letters make 32768 characters, which is too long for a program path.
  EXPECT_EQ(Detect("/" + std::string(32767, 'a')),
            std::pair(kUnavailable, platform::kErrorInsufficientBuffer));
  // The last two paths lead to the client's own folder once resolved, yet they are refused: dot
  // components are not folded away. No products are set, so an accepted path would have given
  // portable.
  for (const fs::path& program :
       {fs::path("KivoVPN/kivovpn_windows"), folder_ / ".." / "KivoVPN" / "kivovpn_windows",
        folder_ / "." / "kivovpn_windows"}) {
    EXPECT_EQ(Detect(program), std::pair(kUnavailable, platform::kErrorBadConfiguration))
        << program;
  }
}

TEST(InstallationModePathTest, MatchInstalledPathTestsItsFlagsInOrder) {
  struct Case {
    bool registered, local, marker;
    const char* component;
    const char* program;
    PathMatch expected;
  };
  // Flags come before paths. Rows two and three hold identical, valid paths, yet the marker flag
  // alone turns undetermined into different. Rows four and five share a relative component path:
  // when it is not local the answer is different without judging the path, and when it is local
  // the bad path makes it undetermined. Later rows show that trailing separators are dropped on
  // either side and that letter case counts.
  const Case cases[] = {
      {true, true, true, "/opt/KivoVPN", "relative", PathMatch::kUndetermined},
      {false, false, true, "/opt/KivoVPN", "/opt/KivoVPN", PathMatch::kDifferent},
      {false, false, false, "/opt/KivoVPN", "/opt/KivoVPN", PathMatch::kUndetermined},
      {true, false, false, "relative", "/opt/KivoVPN", PathMatch::kDifferent},
      {true, true, false, "relative", "/opt/KivoVPN", PathMatch::kUndetermined},
      {true, true, false, "/opt/KivoVPN/", "/opt/KivoVPN", PathMatch::kSameFolder},
      {true, true, false, "/opt/KivoVPN", "/opt/KivoVPN///", PathMatch::kSameFolder},
      {true, true, false, "/opt/kivovpn", "/opt/KivoVPN", PathMatch::kDifferent},
      {true, true, false, "/opt/KivoVPN/../KivoVPN", "/opt/KivoVPN", PathMatch::kUndetermined},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchInstalledPath(c.registered, c.local, c.marker, c.component, c.program),
              c.expected)
        << c.component << " / " << c.program;
  }
}

TEST(InstallationModePathTest, NormalizeLocalPathNamesAndMachine) {
  // Trailing separators are stripped, but the root keeps one; otherwise it would become the empty
  // path, which is the sign of a refused input.
  EXPECT_EQ(NormalizeLocalPath("/"), fs::path("/"));
  EXPECT_EQ(NormalizeLocalPath("///"), fs::path("/"));
  EXPECT_EQ(NormalizeLocalPath("/opt/KivoVPN//"), fs::path("/opt/KivoVPN"));
  // The explicit length of 13 keeps the null and the letters after it. Built from the literal
  // alone, the string would end at "/opt/Kivo", which is an acceptable path.
  for (const std::string& bad : std::vector<std::string>{
           "", "opt/KivoVPN", "/opt//KivoVPN", "/opt/./KivoVPN", "/opt/KivoVPN/..",
           std::string("/opt/Kivo\0VPN", 13), std::string("/opt/Kivo\x01VPN")}) {
    EXPECT_TRUE(NormalizeLocalPath(bad).empty()) << bad;
  }
  struct Probe final : platform::MachineProbe {
    bool native = false;
    bool IsNativeX64() const override { return native; }
  } emulated;
  // The probe's answer decides here, since the call without a probe gives the opposite result on
  // the same machine.
  EXPECT_FALSE(IsNativeAmd64(emulated));
  EXPECT_TRUE(IsNativeAmd64());  // the build machine runs the x64 build natively

  EXPECT_EQ(InstallationModeName(kInstalled), "installed");
  EXPECT_EQ(InstallationModeName(kPortable), "portable");
  EXPECT_EQ(InstallationModeName(static_cast<InstallationMode>(7)), "unavailable");
}

// The machine's records in the registry store, read as detection reads them.
class MachineInstallerRegistryTest : public ::testing::Test {
 protected:
  platform::TempRoot root_;
  // Built from the root's paths, so it must stay declared after the root.
  std::unique_ptr<platform::InstallerRegistry> records_ =
      platform::MachineInstallerRegistry(root_.paths());
  const std::string_view component_ = common::kServiceComponentCode;
};

TEST_F(MachineInstallerRegistryTest, RecordsAreEnumeratedInNameOrderWithTheirPaths) {
  platform::InstalledProduct product;
  // With no record at all the first index reports an unknown component, which differs from the end
  // of a list that has entries.
  EXPECT_EQ(records_->EnumerateComponentProducts(component_, 0, product),
            platform::kErrorUnknownComponent);
  // {B} is recorded before {A} so that name order cannot be confused with the order of writing.
  // {A} also gets state 1 and context 2, to show that both values are read back.
  ASSERT_EQ(platform::RecordInstalledComponent(root_.paths(), component_, "{B}", "/opt/B/s"), 0u);
  ASSERT_EQ(platform::RecordInstalledComponent(root_.paths(), component_, "{A}", "/opt/A/s", 1, 2),
            0u);
  ASSERT_EQ(records_->EnumerateComponentProducts(component_, 0, product), 0u);
  EXPECT_EQ(product.product_code, "{A}");
  EXPECT_EQ(product.context, 2u);
  ASSERT_EQ(records_->EnumerateComponentProducts(component_, 1, product), 0u);
  EXPECT_EQ(product.product_code, "{B}");
  EXPECT_EQ(records_->EnumerateComponentProducts(component_, 2, product),
            platform::kErrorNoMoreItems);

  std::string path;
  EXPECT_EQ(records_->GetComponentPath("{A}", component_, 32768, path), 1);
  EXPECT_EQ(records_->GetComponentPath("{B}", component_, 32768, path), 3);
  EXPECT_EQ(path, "/opt/B/s");
  // The size must leave room for a terminating null: "/opt/B/s" has 8 characters, so 8 is too
  // small and 9 is just enough.
  EXPECT_EQ(records_->GetComponentPath("{B}", component_, 8, path),
            platform::kInstallStateMoreData);
  EXPECT_EQ(records_->GetComponentPath("{B}", component_, 9, path), 3);
}

TEST_F(MachineInstallerRegistryTest, ARecordOthersCouldChangeIsRefused) {
  ASSERT_EQ(platform::RecordInstalledComponent(root_.paths(), component_, "{A}", "/opt/A/s"), 0u);
  // Spells out the store's own layout, so a change of layout there has to be repeated here; the
  // existence check then fails with the path instead of letting the permission change throw.
  const fs::path key = root_.paths().MachineRegistry() / "SOFTWARE/KivoVPN/Installer/Components" /
                       std::string(component_);
  ASSERT_TRUE(fs::exists(key)) << key;
  fs::permissions(key, fs::perms::others_write, fs::perm_options::add);
  platform::InstalledProduct product;
  EXPECT_EQ(records_->EnumerateComponentProducts(component_, 0, product),
            platform::kErrorAccessDenied);
}

// Detection end to end on the machine's records: the service recorded in the client's folder.
TEST_F(MachineInstallerRegistryTest, DetectionReadsTheMachineRecords) {
  const fs::path folder = root_.path() / "opt/KivoVPN";
  fs::create_directories(folder);
  InstallationSources sources;
  sources.module_path = [&](uint32_t&) { return std::optional(folder / "kivovpn_windows"); };
  sources.installer = records_.get();
  sources.component_code = component_;
  // The unknown component error of an empty store counts as no product, hence portable and not
  // unavailable.
  EXPECT_EQ(DetectInstallationMode(sources), kPortable);
  ASSERT_EQ(platform::RecordInstalledComponent(root_.paths(), component_, "{A}",
                                               (folder / "kivovpn-service").string()),
            0u);
  // The same sources now give another answer, so the records are read again on each detection and
  // not kept from the first.
  EXPECT_EQ(DetectInstallationMode(sources), kInstalled);
  EXPECT_EQ(platform::GetLastError(), 0u);
}

}  // namespace
}  // namespace kivovpn::client
