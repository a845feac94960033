// The portable update end to end: the real kivovpn_windows of a signed portable folder owned by a
// test user, with the driver as its data/app.so, checks for, prepares and installs the release the
// local account service offers; the real applier it starts swaps the folders and starts the new
// client from the portable folder, which connects to the same driver socket through the
// environment it inherited, and reports the version of its own image.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/account/testing/local_service_client.h"
#include "app/testing/driver/driver_arguments.h"
#include "app/testing/driver/driver_peer.h"
#include "windows/runner/common/runtime/tests/runtime_folder_fixture.h"
#include "windows/runner/common/update/portable_marker.h"
#include "windows/runner/common/update/testing/portable_bundle_fixture.h"
#include "windows/runner/common/update/update_applier_copy.h"
#include "windows/runner/common/update/update_staging.h"
#include "windows/runner/platform/core/exit_codes.h"

namespace kivovpn::app::driver {
namespace {

namespace fs = std::filesystem;
namespace fixture = runtime::test_fixture;
using namespace std::chrono_literals;

constexpr uint32_t kTestUid = 4243;
constexpr integrity::RuntimeVersion kOldVersion{0, 9, 0};
// Downloading and checking a whole signed bundle with the real programs in it under the
// sanitizers takes far longer than a channel answer.
constexpr std::chrono::seconds kPrepareLimit{180};
constexpr std::chrono::seconds kProgramLimit{60};

using Tree = std::map<std::string, std::vector<uint8_t>>;

Tree ReadTree(const fs::path& folder) {
  Tree tree;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    if (entry.is_regular_file()) {
      tree[fs::relative(entry.path(), folder).native()] = fixture::ReadWholeFile(entry.path());
    }
  }
  return tree;
}

void ChownTree(const fs::path& folder, uint32_t uid) {
  ASSERT_EQ(::lchown(folder.c_str(), uid, uid), 0) << folder;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
  }
}

// Reads a /proc file of the process; empty once it is gone.
std::string ProcText(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// This process's children named `comm`: the programs the client's programs left to it, as the
// subreaper of everything it starts.
std::vector<pid_t> OrphansNamed(const std::string& comm) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().native();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::string stat = ProcText(pid, "stat");
    // "pid (comm) state ppid ...": the name may hold spaces, so it is read from its brackets.
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == comm) {
      found.push_back(pid);
    }
  }
  return found;
}

// Waits for the one child named `comm`; none when there is none, or several, within the limit.
std::optional<pid_t> WaitForOrphan(const std::string& comm, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const std::vector<pid_t> found = OrphansNamed(comm);
    if (found.size() == 1) return found[0];
    if (found.size() > 1) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// The Win32 code of the child's exit byte, once it ended within the limit.
std::optional<uint32_t> WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      if (!WIFEXITED(status)) return UINT32_MAX;
      return platform::Win32FromExitByte(static_cast<uint8_t>(WEXITSTATUS(status)));
    }
    if (ended < 0) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

class PortableUpdateRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // What the client's programs leave behind is this process's to wait for and end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    local_.Start();
    ASSERT_TRUE(bundle_.root().MakeUserHome(kTestUid));
    const fs::path session = bundle_.paths().SessionRun(kTestUid);
    fs::create_directories(session);
    ChownTree(session, kTestUid);
    fs::permissions(session, fs::perms(0700));
    // The download trusts the machine's roots: here the local service's authority.
    const fs::path roots = bundle_.paths().Root() / "usr/lib/ssl/cert.pem";
    fs::create_directories(roots.parent_path());
    fs::copy_file(local_.ca_bundle(), roots);
    fs::permissions(roots, fs::perms(0644));
    ca_bundle_ = roots;

    const std::vector<uint8_t> client = fixture::ReadWholeFile(KIVOVPN_CLIENT_PROGRAM);
    const std::vector<uint8_t> applier = fixture::ReadWholeFile(KIVOVPN_UPDATE_APPLIER);
    const std::vector<uint8_t> driver = bundle_.Signed(fixture::ReadWholeFile(KIVOVPN_APP_DRIVER));
    const std::vector<uint8_t> icon =
        fixture::ReadWholeFile(fs::path(KIVOVPN_CLIENT_PROGRAM).parent_path() / "kivovpn_tray.ico");

    // The release: the fixture's bundle with the real client, applier and driver of its version.
    update::testing::BundleContents release = bundle_.valid();
    release.files["kivovpn_windows"] =
        bundle_.Signed(fixture::WithVersion(client, bundle_.version()));
    release.files["kivovpn-update"] =
        bundle_.Signed(fixture::WithVersion(applier, bundle_.version()));
    release.files["data/app.so"] = driver;
    release.files["kivovpn_tray.ico"] = icon;
    // Every file deflated, unlike the fixture's large ones: the programs built with the sanitizers
    // are large but shrink to a fifth, and the download's reads are timed.
    std::vector<portable::testing::ZipWriterEntry> entries = bundle_.Build(release);
    for (portable::testing::ZipWriterEntry& entry : entries) {
      if (entry.name.ends_with("/")) continue;
      entry.method = 8;
      new_tree_[entry.name.substr(std::string_view("KivoVPN/").size())] = entry.data;
    }
    const fs::path package = bundle_.root().path() / "package.zip";
    const std::string sha256 = bundle_.WritePackage(entries, package);
    const std::vector<uint8_t> bytes = fixture::ReadWholeFile(package);
    service_.State().Updates().AddPackageFile("KivoVPN-portable.zip",
                                              std::string(bytes.begin(), bytes.end()));
    service_.State().Updates().Set(
        {.arch = "x64",
         .package = "portable",
         .manifest = account_service::Json{
             {"version", integrity::FormatVersion(bundle_.version())},
             {"download_url", "https://127.0.0.1:" + std::to_string(service_.Port()) +
                                  "/updates/packages/KivoVPN-portable.zip"},
             {"sha256", sha256},
             {"release_notes", "Corrections."}}});

    // The user's portable folder of the old version, its own applier beside its client.
    fs::create_directories(target_ / "data");
    fixture::WriteTestFile(target_ / "kivovpn_windows",
                           bundle_.Signed(fixture::WithVersion(client, kOldVersion)));
    fixture::WriteTestFile(target_ / "kivovpn-update",
                           bundle_.Signed(fixture::WithVersion(applier, kOldVersion)));
    fixture::WriteTestFile(target_ / "data/app.so", driver);
    fixture::WriteTestFile(target_ / "kivovpn_tray.ico", icon);
    fixture::WriteTestFile(target_ / update::kPortableMarkerName, update::kPortableMarkerText);
    fixture::WriteTestFile(target_ / "old-only.txt", "of the old version\n");
    for (const char* program : {"kivovpn_windows", "kivovpn-update"}) {
      fs::permissions(target_ / program, fs::perms(0755));
    }
    ChownTree(home_, kTestUid);
    old_tree_ = ReadTree(target_);
    ASSERT_TRUE(peer_.listening());
  }

  void TearDown() override {
    peer_.Disconnect();
    if (old_client_.state() != QProcess::NotRunning) {
      old_client_.kill();
      old_client_.waitForFinished(10'000);
    }
    // Whatever the update left running ends with the test.
    for (const char* name : {"kivovpn-update", "kivovpn_windows"}) {
      for (const pid_t pid : OrphansNamed(name)) {
        if (!WaitForExit(pid, 30s)) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
      }
    }
  }

  // The old client, started as the test user from the portable folder, all its driver's settings
  // in its environment so that the program it leaves in its place has them too.
  void StartOldClient() {
    const std::string root = bundle_.paths().Root().native();
    const QStringList arguments = {
        QString("--reuid=%1").arg(kTestUid), QString("--regid=%1").arg(kTestUid), "--clear-groups",
        "env", "-u", "XDG_RUNTIME_DIR", QString::fromStdString("KIVOVPN_ROOT=" + root),
        QString::fromStdString("HOME=" + home_.native()),
        QString::fromStdString("XDG_CONFIG_HOME=" + (home_ / ".config").native()),
        "QT_QPA_PLATFORM=offscreen", "QT_QUICK_BACKEND=software",
        // The program quits with calls of its own in flight (see the driver's other roads).
        "LSAN_OPTIONS=detect_leaks=0",
        QString::fromStdString(std::string(kDriverVariable) + "=" + peer_.socket().native()),
        QString::fromStdString(std::string(kAccountOriginVariable) + "=" +
                               local_.ByName().base_uri),
        QString::fromStdString(std::string(kCaBundleVariable) + "=" + ca_bundle_.native()),
        QString::fromStdString((target_ / "kivovpn_windows").native())};
    old_client_.setProcessChannelMode(QProcess::ForwardedChannels);
    old_client_.setWorkingDirectory(QString::fromStdString(target_.native()));
    old_client_.start("setpriv", arguments);
    ASSERT_TRUE(old_client_.waitForStarted());
  }

  Json Call(const std::string& command, std::chrono::milliseconds limit = kProgramLimit) {
    std::string failure;
    const std::optional<Json> result = peer_.Call(command, Json::object(), failure, limit);
    EXPECT_TRUE(result) << failure;
    return result.value_or(Json::object());
  }

  std::vector<fs::path> WorkFolders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(home_)) {
      if (entry.path().filename().native().starts_with(".KivoVPN-")) found.push_back(entry.path());
    }
    return found;
  }

  update::testing::PortableBundleFixture bundle_;
  testing::LocalServiceForClient local_;
  account_service::AccountService& service_ = local_.service();
  fs::path ca_bundle_;
  fs::path home_ = bundle_.paths().UserHome(kTestUid);
  fs::path target_ = home_ / "KivoVPN";
  Tree old_tree_;
  Tree new_tree_;
  DriverPeer peer_{bundle_.root().path() / "driver.socket", DriverPeerAccess::kAnyUser};
  QProcess old_client_;
};

TEST_F(PortableUpdateRoadTest, TheClientInstallsTheReleaseAndItsSuccessorRunsFromTheFolder) {
  StartOldClient();
  ASSERT_TRUE(peer_.Accept(kProgramLimit)) << "the old client's driver never connected";

  // Started as the window starts it: an update waits for the program's start.
  Call("controller.initialize");
  const Json state = Call("controller.state");
  EXPECT_EQ(state.value("initialized", false), true) << state.dump();

  const Json checked = Call("updates.check");
  EXPECT_EQ(checked.value("status", ""), "available") << checked.dump();
  EXPECT_EQ(checked.value("version", ""), "0.9.0") << checked.dump();
  EXPECT_EQ(checked.value("installationMode", ""), "portable") << checked.dump();
  const Json prepared = Call("updates.prepare", kPrepareLimit);
  ASSERT_EQ(prepared.value("status", ""), "ready") << prepared.dump();
  ASSERT_EQ(prepared.value("prepared", false), true) << prepared.dump();

  // The applier's ready status 0 lets the client quit, often before its reply.
  const std::optional<Json> installed =
      peer_.Send("controller.installPreparedUpdate", Json::object(), kProgramLimit);
  if (installed) {
    EXPECT_EQ(installed->value("ok", false), true) << installed->dump();
    EXPECT_EQ(installed->value("result", Json()).value("updateMessage", Json()), Json())
        << installed->dump();
  }
  ASSERT_TRUE(old_client_.waitForFinished(60'000)) << "the old client did not quit";
  EXPECT_EQ(old_client_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(old_client_.exitCode(), 0);

  // The applier swaps, starts the new client and ends with success.
  const std::optional<pid_t> applier = WaitForOrphan("kivovpn-update", kProgramLimit);
  ASSERT_TRUE(applier) << "no applier was left running";
  EXPECT_EQ(WaitForExit(*applier, kProgramLimit), 0u);

  // The new client: its image is the new version's, from the portable folder, and its driver
  // reports that version from it.
  const std::optional<pid_t> successor = WaitForOrphan("kivovpn_windows", kProgramLimit);
  ASSERT_TRUE(successor) << "no new client was started";
  std::error_code error;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*successor) + "/exe", error),
            target_ / "kivovpn_windows");
  EXPECT_EQ(integrity::FormatVersion(fixture::VersionOf(
                fixture::ReadWholeFile("/proc/" + std::to_string(*successor) + "/exe"))),
            integrity::FormatVersion(bundle_.version()));
  ASSERT_TRUE(peer_.Accept(kProgramLimit)) << "the new client's driver never connected";
  const Json rechecked = Call("updates.check");
  EXPECT_EQ(rechecked.value("version", ""), integrity::FormatVersion(bundle_.version()))
      << rechecked.dump();
  EXPECT_EQ(rechecked.value("installationMode", ""), "portable") << rechecked.dump();

  // The folder holds the release file by file, the backup the old version; the applier's staging
  // folder and the package are gone.
  EXPECT_EQ(ReadTree(target_), new_tree_);
  const std::vector<fs::path> work = WorkFolders();
  ASSERT_EQ(work.size(), 1u);
  EXPECT_TRUE(work[0].filename().native().starts_with(".KivoVPN-backup-")) << work[0];
  EXPECT_EQ(ReadTree(work[0]), old_tree_);
  // The client's download folder keeps only the applier's copy that ran from it, for the
  // client's clean-up of abandoned folders.
  std::vector<std::string> downloaded;
  for (const auto& entry : fs::recursive_directory_iterator(bundle_.paths().LocalAppData(kTestUid) /
                                                            update::kUpdatesFolderName)) {
    if (!entry.is_directory()) downloaded.push_back(entry.path().filename().native());
  }
  EXPECT_EQ(downloaded, std::vector<std::string>{std::string(update::kUpdateApplierName)});

  // Without its test the new client quits by itself, and cleanly.
  peer_.Disconnect();
  EXPECT_EQ(WaitForExit(*successor, kProgramLimit), 0u);
}

}  // namespace
}  // namespace kivovpn::app::driver
