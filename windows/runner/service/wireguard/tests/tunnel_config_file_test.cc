/*
 * Exercises TunnelConfigFile on a temporary machine root: writing KivoVPN.conf, looking up its
 * path and deleting it. A write goes to a temporary file in the same folder, which then takes the
 * final name, so the tests break single steps by placing a folder under one of the two names.
 * Write and lookup report through detail_, while delete returns nothing and its failures are read
 * from the diagnostic log. The fixture and the object under test share one fake clock, which lets
 * TemporaryName predict the next temporary name.
 */
#include "windows/runner/service/wireguard/tunnel_config_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/files/posix_acl_linux.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::wireguard {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kOtherUid = 4242;
constexpr std::string_view kFirstText = "[Interface]\nPrivateKey = first\n";
// Differs from the first text in content and length, so an incomplete replacement shows in the
// comparison.
constexpr std::string_view kSecondText = "[Interface]\nPrivateKey = second, longer\n";

// Only a view: the text must outlive the span, which the constants above do.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A file that is missing or cannot be opened gives an empty string, so an empty Log() also covers
// a log that was never made.
std::string Content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A set, because directory_iterator promises no order.
std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A machine root with its program-data folder; the diagnostics of the process's own user (root),
// as a broker without a caller writes them.
class TunnelConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "var/lib");
    // Modes are set outright, since those from create_directories depend on the umask.
    fs::permissions(root_.path() / "var", fs::perms(0755));
    fs::permissions(root_.path() / "var/lib", fs::perms(0755));
  }

  std::string Log() const {
    return Content(diagnostics_.NativeDiagnosticFilePath(native_diagnostics::kNativeDiagnosticLog));
  }

  // The name this process's next write gives its temporary file.
  std::string TemporaryName() const {
    // Process 1234 at clock value 42 gives KivoVPN.conf.tmp.1234.42. The name holds only until
    // clock_ advances.
    return "KivoVPN.conf.tmp." + std::to_string(platform::CurrentProcessId()) + "." +
           std::to_string(clock_.NowMs());
  }

  // The order matters: file_ is built from the root's paths, the clock and the diagnostics, so
  // these three must be declared before it.
  platform::TempRoot root_;
  platform::FakeClock clock_;
  const native_diagnostics::NativeDiagnostics diagnostics_{
      root_.paths(), native_diagnostics::SystemUtcClock(),
      native_diagnostics::CallerPolicy::kOwnUserWhenNoCaller};
  const TunnelConfigFile file_{root_.paths(), clock_, diagnostics_};
  const fs::path folder_ = root_.path() / "var/lib/KivoVPN/Runtime/WireGuard";
  const fs::path config_ = folder_ / "KivoVPN.conf";
  WireGuardFailureDetail detail_{"stale", 9};
};

TEST_F(TunnelConfigFileTest, WritesExactlyTheTextRootOnlyAndLeavesNoTemporaryFile) {
  // No product folder exists yet, so this first write also has to make the chain down to
  // WireGuard.
  ASSERT_TRUE(file_.WriteTunnelConfig(Bytes(kFirstText), detail_)) << detail_.stage;
  EXPECT_EQ(detail_.stage, "");
  EXPECT_EQ(detail_.win32_error, 0u);
  EXPECT_EQ(Content(config_), kFirstText);
  EXPECT_EQ(fs::status(config_).permissions(), fs::perms(0600));
  EXPECT_EQ(Entries(folder_), std::set<std::string>{"KivoVPN.conf"});

  // A leftover of another process is neither in the way nor touched.
  const std::string leftover = "KivoVPN.conf.tmp.999999.42";
  std::ofstream(folder_ / leftover) << "half";
  // Moves the clock so that the second write uses another temporary name than the first.
  clock_.Advance(1);
  ASSERT_TRUE(file_.WriteTunnelConfig(Bytes(kSecondText), detail_)) << detail_.stage;
  EXPECT_EQ(Content(config_), kSecondText);
  EXPECT_EQ(Entries(folder_), (std::set<std::string>{"KivoVPN.conf", leftover}));

  EXPECT_EQ(file_.GetTunnelConfigPath(detail_), config_);
}

TEST_F(TunnelConfigFileTest, AFailedStepLeavesTheOldFileAndNoTemporaryFile) {
  ASSERT_TRUE(file_.WriteTunnelConfig(Bytes(kFirstText), detail_));

  // The temporary name is taken (by a folder): the create step fails.
  fs::create_directory(folder_ / TemporaryName());
  // The clock stands still, so the write picks the very name that the folder occupies.
  EXPECT_FALSE(file_.WriteTunnelConfig(Bytes(kSecondText), detail_));
  EXPECT_EQ(detail_.stage, "wg_storage_config_create");
  EXPECT_EQ(detail_.win32_error, platform::kErrorFileExists);
  EXPECT_EQ(Content(config_), kFirstText);
  // Frees the name again; otherwise the next write would stop at the create step and never reach
  // the replace step.
  fs::remove(folder_ / TemporaryName());

  // KivoVPN.conf cannot be replaced (a folder holds its name): the replace step fails.
  fs::remove(config_);
  // A folder with content cannot be replaced by renaming a file over it.
  fs::create_directories(config_ / "inside");
  EXPECT_FALSE(file_.WriteTunnelConfig(Bytes(kSecondText), detail_));
  EXPECT_EQ(detail_.stage, "wg_storage_config_replace");
  EXPECT_NE(detail_.win32_error, 0u);
  // The one entry is the blocking folder itself; the temporary file written before the failed
  // replace has been removed.
  EXPECT_EQ(Entries(folder_), std::set<std::string>{"KivoVPN.conf"});
}

TEST_F(TunnelConfigFileTest, ARefusedRuntimeFolderGetsNothing) {
  const fs::path elsewhere = root_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // A mode of 0700 on the target leaves the link as the reason for the refusal.
  fs::permissions(elsewhere, fs::perms(0700));
  fs::create_directory_symlink(elsewhere, root_.path() / "var/lib/KivoVPN");
  EXPECT_FALSE(file_.WriteTunnelConfig(Bytes(kFirstText), detail_));
  EXPECT_EQ(detail_.stage, "wg_storage_kivovpn_type");
  EXPECT_EQ(detail_.win32_error, platform::kErrorAccessDenied);
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // The lookup checks the same chain as the write and returns nothing when a folder is refused.
  EXPECT_FALSE(file_.GetTunnelConfigPath(detail_));
  EXPECT_EQ(detail_.stage, "wg_storage_kivovpn_type");
}

TEST_F(TunnelConfigFileTest, DeleteRemovesTheFileAndLogsWhatItCannotRemove) {
  // Nothing there yet: nothing to do, nothing to log, nothing made.
  file_.DeleteTunnelConfig();
  // Delete must not create the chain just to look for the file.
  EXPECT_FALSE(fs::exists(root_.path() / "var/lib/KivoVPN"));
  EXPECT_FALSE(file_.GetTunnelConfigPath(detail_));
  EXPECT_EQ(detail_.stage, "wg_storage_kivovpn_open");
  EXPECT_EQ(detail_.win32_error, platform::kErrorFileNotFound);

  ASSERT_TRUE(file_.WriteTunnelConfig(Bytes(kFirstText), detail_));
  file_.DeleteTunnelConfig();
  EXPECT_TRUE(fs::is_empty(folder_));
  file_.DeleteTunnelConfig();  // already gone
  // Three deletes have run by now, two of them with no file to remove, and none may leave a log
  // line.
  EXPECT_EQ(Log(), "");

  // The file cannot be removed (a folder holds its name).
  fs::create_directory(config_);
  file_.DeleteTunnelConfig();
  // Code 5 is Win32's access denied. The line end in the pattern fixes the whole number, so
  // code=50 would not match.
  EXPECT_NE(Log().find(" area=wireguard event=wg_storage_config_delete code=5\r\n"),
            std::string::npos)
      << Log();

  // The runtime folder is refused: the file is left, and the refusal logged.
  fs::remove(config_);
  ASSERT_TRUE(file_.WriteTunnelConfig(Bytes(kFirstText), detail_));
  {
    // The inner scope closes this handle before the delete opens the chain itself. The changed
    // folder is Runtime, one above the file's own, hence runtime_owner in the log.
    const platform::HeldFile runtime =
        platform::HeldFile::Open(folder_.parent_path(), platform::HeldKind::kDirectory);
    ASSERT_TRUE(runtime.IsOpen());
    ASSERT_EQ(platform::SetProtectedSecurity(runtime.Handle(), kOtherUid, 0, 0700),
              platform::kErrorSuccess);
  }
  file_.DeleteTunnelConfig();
  // The file itself is unchanged and removable; the foreign owner further up is enough to keep
  // delete away from it.
  EXPECT_TRUE(fs::exists(config_));
  EXPECT_NE(Log().find(" area=wireguard event=wg_storage_runtime_owner code=5\r\n"),
            std::string::npos)
      << Log();
}

}  // namespace
}  // namespace kivovpn::wireguard
