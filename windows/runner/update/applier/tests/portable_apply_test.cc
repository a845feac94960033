#include "windows/runner/update/applier/portable_apply.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/common/integrity/image_checks.h"
#include "windows/runner/common/update/portable_marker.h"
#include "windows/runner/common/update/testing/portable_bundle_fixture.h"
#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/little_endian.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/ipc/anonymous_pipe.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/update/applier/portable_update_lock.h"
#include "windows/runner/update/applier/tests/applier_test_support.h"

namespace kivovpn::update {
namespace {

namespace fs = std::filesystem;
using integrity::RuntimeVersion;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

class RecordingNotifier final : public UserNotifier {
 public:
  void Show(std::string_view title, std::string_view text) override {
    shown.push_back(std::string(title) + "|" + std::string(text));
  }
  std::vector<std::string> shown;
};

class FailingExchange final : public SwapSteps {
 public:
  int Exchange(int, const std::string&, const std::string&) override { return EIO; }
};

struct Outcome {
  uint32_t exit_code = 0;
  std::optional<uint32_t> status;
};

// A portable folder of version 0.9.0 whose stand-in client runs, the package of the fixture's
// valid bundle and the applier's copy of the client's version beside it.
class PortableApplyTest : public ::testing::Test {
 protected:
  PortableApplyTest() {
    fs::create_directories(target_);
    fs::create_directories(downloads_);
    fs::create_directories(bundle_.paths().SessionRun(0));
    const std::vector<uint8_t> client = ProgramOfVersion(kOld);
    testing::WriteAll(target_ / "kivovpn_windows", Text(client));
    fs::permissions(target_ / "kivovpn_windows", fs::perms(0755));
    testing::WriteAll(target_ / kPortableMarkerName, std::string(kPortableMarkerText));
    testing::WriteAll(target_ / "old-only.txt", "old");
    testing::WriteAll(downloads_ / "kivovpn-update", Text(client));
    fs::permissions(downloads_ / "kivovpn-update", fs::perms(0755));
    sha256_ = bundle_.WritePackage(bundle_.Build(bundle_.valid()), package_);

    context_.paths = bundle_.paths();
    context_.is_native_x64 = [] { return true; };
    context_.is_elevated = [] { return false; };
    context_.module_path = [this] { return downloads_ / "kivovpn-update"; };
    context_.notifier = &notifier_;
    context_.client_exit_limit_ms = 20000;
    context_.relaunch = [this](const platform::HeldFile& parent, const std::string& name) {
      uint32_t result = platform::kErrorFileNotFound;
      if (relaunch_failures_ > 0) {
        --relaunch_failures_;
      } else {
        result = RelaunchClient(parent, name);
      }
      relaunched_.push_back(fs::path(*parent.FinalPath()) / name);
      return result;
    };
  }

  std::vector<uint8_t> ProgramOfVersion(const RuntimeVersion& version) const {
    return bundle_.Signed(Bytes(
        testing::WithVersionBlock(KIVOVPN_CLIENT_STAND_IN, integrity::kProductName, version)));
  }

  // Starts the client from the portable folder; it ends when `quit_` closes.
  void StartClient() {
    platform::UniqueHandle quit_read;
    ASSERT_EQ(platform::CreateAnonymousPipe(quit_read, quit_), 0u);
    const platform::HeldFile program =
        platform::HeldFile::Open(target_ / "kivovpn_windows", platform::HeldKind::kRegularFile);
    const std::array<platform::InheritedHandle, 1> inherited = {
        platform::InheritedHandle{quit_read.Get(), 3}};
    const std::vector<std::string> argv = {(target_ / "kivovpn_windows").native()};
    uint32_t error = 0;
    client_ =
        platform::StartWithInheritedHandles(program.Handle(), argv, inherited, target_, error);
    ASSERT_TRUE(client_) << error;
  }

  // A new file under the applier's name: the old one may be running.
  void ReplaceApplier(const std::string& bytes) const {
    const fs::path path = downloads_ / "kivovpn-update";
    testing::WriteAll(path.native() + ".new", bytes);
    fs::rename(path.native() + ".new", path);
  }

  UpdaterArguments Arguments() const {
    UpdaterArguments arguments;
    arguments.mode = UpdaterMode::kPortable;
    arguments.source = package_.native();
    arguments.sha256 = sha256_;
    arguments.version = bundle_.version();
    arguments.target = target_.native();
    return arguments;
  }

  // Runs the flow with the client's pidfd and a fresh ready pipe; the client is told to end when
  // status 0 arrives, unless `client_stays`.
  Outcome Apply(UpdaterArguments arguments, bool client_stays = false, uint32_t parent_pid = 0) {
    platform::UniqueHandle ready_read;
    platform::UniqueHandle ready_write;
    EXPECT_EQ(platform::CreateAnonymousPipe(ready_read, ready_write), 0u);
    const int pidfd = static_cast<int>(
        ::syscall(SYS_pidfd_open, parent_pid != 0 ? parent_pid : client_->Identity().pid, 0));
    EXPECT_GE(pidfd, 0);
    arguments.parent_handle = static_cast<uint64_t>(pidfd);
    arguments.ready_handle = static_cast<uint64_t>(ready_write.Release());
    Outcome outcome;
    std::thread reader([&] {
      std::array<uint8_t, 4> bytes{};
      size_t got = 0;
      while (got < bytes.size()) {
        const ssize_t n = ::read(ready_read.Get(), bytes.data() + got, bytes.size() - got);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      outcome.status = platform::LoadLe32(bytes, 0);
      if (*outcome.status == 0 && !client_stays) quit_.Reset();
    });
    outcome.exit_code = ApplyPortableUpdate(arguments, context_);
    reader.join();
    return outcome;
  }

  std::vector<std::string> WorkFolders() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home_)) {
      const std::string name = entry.path().filename().native();
      if (name.rfind(".KivoVPN-", 0) == 0) names.push_back(name);
    }
    return names;
  }

  static constexpr RuntimeVersion kOld{0, 9, 0};

  testing::PortableBundleFixture bundle_;
  fs::path home_ = bundle_.root().path() / "home";
  fs::path target_ = home_ / "KivoVPN";
  fs::path downloads_ = home_ / "downloads";
  fs::path package_ = downloads_ / "KivoVPN-Portable.zip";
  std::string sha256_;
  RecordingNotifier notifier_;
  std::vector<fs::path> relaunched_;
  int relaunch_failures_ = 0;
  ApplierContext context_;
  platform::UniqueHandle quit_;
  std::unique_ptr<platform::ProcessRef> client_;
};

TEST_F(PortableApplyTest, SwapsInTheNewVersionAndStartsIt) {
  StartClient();
  const Outcome outcome = Apply(Arguments());
  EXPECT_EQ(outcome.status, 0u);
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(testing::ReadAll(target_ / "kivovpn_windows"),
            Text(bundle_.valid().files.at("kivovpn_windows")));
  EXPECT_FALSE(fs::exists(target_ / "old-only.txt"));
  const std::vector<std::string> work = WorkFolders();
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0].rfind(".KivoVPN-backup-", 0), 0u);
  EXPECT_EQ(testing::ReadAll(home_ / work[0] / "old-only.txt"), "old");
  EXPECT_FALSE(fs::exists(package_));
  EXPECT_EQ(relaunched_, std::vector<fs::path>{target_});
  EXPECT_TRUE(notifier_.shown.empty());
}

TEST_F(PortableApplyTest, RefusalsAreTheStatusAndTheExitCodeAndChangeNothing) {
  StartClient();
  struct Case {
    const char* name;
    std::function<void(UpdaterArguments&)> arrange;
    uint32_t code;
  };
  const fs::path elsewhere = home_ / "elsewhere";
  fs::create_directories(elsewhere);
  platform::UniqueHandle other_quit;
  platform::UniqueHandle other_read;
  ASSERT_EQ(platform::CreateAnonymousPipe(other_read, other_quit), 0u);
  const platform::HeldFile applier =
      platform::HeldFile::Open(downloads_ / "kivovpn-update", platform::HeldKind::kRegularFile);
  const std::array<platform::InheritedHandle, 1> inherited = {
      platform::InheritedHandle{other_read.Get(), 3}};
  uint32_t error = 0;
  const auto other = platform::StartWithInheritedHandles(
      applier.Handle(), std::vector<std::string>{"kivovpn_windows"}, inherited, home_, error);
  ASSERT_TRUE(other);
  platform::UniqueHandle lock;
  uint32_t other_pid = 0;
  const std::string applier_bytes = testing::ReadAll(downloads_ / "kivovpn-update");
  const std::vector<Case> cases = {
      {"run as root", [&](auto&) { context_.is_elevated = [] { return true; }; }, 5},
      {"package name in other case",
       [&](UpdaterArguments& a) {
         fs::rename(package_, downloads_ / "kivovpn-portable.zip");
         a.source = (downloads_ / "kivovpn-portable.zip").native();
       },
       5},
      {"package in another folder",
       [&](UpdaterArguments& a) {
         fs::rename(package_, elsewhere / "KivoVPN-Portable.zip");
         a.source = (elsewhere / "KivoVPN-Portable.zip").native();
       },
       5},
      {"the pidfd of another process", [&](auto&) { other_pid = other->Identity().pid; }, 5},
      {"a second applier for the same folder",
       [&](auto&) {
         const auto hash = PortableTargetHash(target_.native());
         ASSERT_TRUE(hash);
         ASSERT_EQ(TakePortableUpdateLock(bundle_.paths().SessionRun(0),
                                          PortableUpdateLockName(*hash), lock),
                   0u);
       },
       170},
      {"applier and client of different versions",
       [&](auto&) {
         ReplaceApplier(Text(ProgramOfVersion({0, 9, 1})));
       },
       5},
  };
  for (const Case& c : cases) {
    const ApplierContext saved = context_;
    UpdaterArguments arguments = Arguments();
    c.arrange(arguments);
    const Outcome outcome = Apply(arguments, true, other_pid);
    EXPECT_EQ(outcome.status, c.code) << c.name;
    EXPECT_EQ(outcome.exit_code, c.code) << c.name;
    EXPECT_TRUE(WorkFolders().empty()) << c.name;
    EXPECT_TRUE(fs::exists(target_ / "old-only.txt")) << c.name;
    EXPECT_TRUE(client_->IsAlive()) << c.name;
    // Back to the valid arrangement.
    context_ = saved;
    other_pid = 0;
    lock.Reset();
    for (const fs::path& moved :
         {downloads_ / "kivovpn-portable.zip", elsewhere / "KivoVPN-Portable.zip"}) {
      if (fs::exists(moved)) fs::rename(moved, package_);
    }
    ReplaceApplier(applier_bytes);
  }
  EXPECT_TRUE(relaunched_.empty());
}

TEST_F(PortableApplyTest, AClientThatDoesNotExitLeavesTheFolderUntouched) {
  StartClient();
  context_.client_exit_limit_ms = 300;
  const Outcome outcome = Apply(Arguments(), true);
  EXPECT_EQ(outcome.status, 0u);
  EXPECT_EQ(outcome.exit_code, platform::kErrorTimeout);
  EXPECT_TRUE(fs::exists(target_ / "old-only.txt"));
  EXPECT_TRUE(WorkFolders().empty());
  EXPECT_TRUE(fs::exists(package_));
}

TEST_F(PortableApplyTest, AFailedSwapRestartsTheOldClientAndTellsTheUser) {
  FailingExchange steps;
  context_.swap_steps = &steps;
  StartClient();
  const Outcome outcome = Apply(Arguments());
  const uint32_t error = platform::Win32FromErrno(EIO);
  EXPECT_EQ(outcome.status, 0u);
  EXPECT_EQ(outcome.exit_code, error);
  EXPECT_TRUE(fs::exists(target_ / "old-only.txt"));
  EXPECT_TRUE(WorkFolders().empty());
  EXPECT_FALSE(fs::exists(package_));
  EXPECT_EQ(relaunched_, std::vector<fs::path>{target_});
  EXPECT_EQ(notifier_.shown, std::vector<std::string>{"KivoVPN update|" + SwapFailureText(error)});
  EXPECT_NE(SwapFailureText(error).find("\nWindows error: " + std::to_string(error)),
            std::string::npos);
}

TEST_F(PortableApplyTest, ANewClientThatCannotStartPutsTheOldVersionBack) {
  relaunch_failures_ = 1;
  StartClient();
  const Outcome outcome = Apply(Arguments());
  EXPECT_EQ(outcome.status, 0u);
  EXPECT_EQ(outcome.exit_code, 2u);
  EXPECT_TRUE(fs::exists(target_ / "old-only.txt"));
  EXPECT_TRUE(WorkFolders().empty());
  EXPECT_EQ(relaunched_, (std::vector<fs::path>{target_, target_}));
  EXPECT_EQ(notifier_.shown, std::vector<std::string>{"KivoVPN update|" + SwapFailureText(2)});
}

}  // namespace
}  // namespace kivovpn::update
