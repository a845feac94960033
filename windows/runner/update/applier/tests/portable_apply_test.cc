#include "windows/runner/update/applier/portable_apply.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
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

constexpr uint32_t kTestUid = 4242;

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
    EXPECT_TRUE(bundle_.root().MakeUserHome(kTestUid));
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
  fs::path home_ = bundle_.paths().UserHome(kTestUid);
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
      {"a package other than the one offered: extraction fails, its staging goes",
       [&](UpdaterArguments& a) { a.sha256 = std::string(64, '0'); }, 13},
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

// Runs `program` as `uid` (the test user unless given) with the descriptors of `handles` at their
// numbers and no other beyond the standard streams, in `folder`, with this environment and
// KIVOVPN_ROOT.
pid_t SpawnAsUser(const fs::path& program, const std::vector<std::string>& arguments,
                  const std::vector<std::pair<int, int>>& handles, const fs::path& folder,
                  const fs::path& machine_root, uint32_t uid = kTestUid) {
  std::vector<std::string> storage = {program.native()};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = {"KIVOVPN_ROOT=" + machine_root.native()};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).rfind("KIVOVPN_ROOT=", 0) != 0) environment.push_back(*entry);
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Moved out of the way first, so no source is overwritten by another's target.
  std::vector<int> moved;
  for (size_t i = 0; i < handles.size(); ++i) {
    moved.push_back(::fcntl(handles[i].first, F_DUPFD, 100 + static_cast<int>(i)));
  }
  for (size_t i = 0; i < handles.size(); ++i) ::dup2(moved[i], handles[i].second);
  ::close_range(3 + static_cast<unsigned>(handles.size()), ~0U, 0);
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0 ||
      ::chdir(folder.c_str()) != 0) {
    ::_exit(126);
  }
  ::execve(program.c_str(), argv.data(), envp.data());
  ::_exit(127);
}

// A number from the environment, or the fallback.
size_t FromEnvironment(const char* name, size_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtoul(value, nullptr, 10) : fallback;
}

// The peak resident size of `pid` in KiB once it runs `image`, 0 before and once it is gone. The
// rusage of a forked child counts the parent's size at the fork, and this test holds the whole
// bundle; so does the child until it has exec'd.
long PeakResidentKib(pid_t pid, const fs::path& image) {
  std::error_code error;
  if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) != image) return 0;
  std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return 0;
  long peak = 0;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &peak) == 1) break;
  }
  std::fclose(status);
  return peak;
}

// The real applier, run as the user against a bundle with 20 MiB more in it, killed from
// outside at random instants: the folder's path always holds one whole version. The benchmark
// script runs it larger (KIVOVPN_APPLY_KILL_MIB, KIVOVPN_APPLY_KILL_INSTANTS) and reads the timings
// of the uninterrupted run from its output.
TEST_F(PortableApplyTest, TheRealApplierKilledAtAnyInstantLeavesOneWholeVersion) {
  const size_t extra_mib = FromEnvironment("KIVOVPN_APPLY_KILL_MIB", 20);
  const size_t instants = FromEnvironment("KIVOVPN_APPLY_KILL_INSTANTS", 10);
  testing::BundleContents contents = bundle_.valid();
  std::mt19937 random(20261216);
  std::vector<uint8_t> large(extra_mib << 20);
  for (uint8_t& byte : large) byte = static_cast<uint8_t>(random());
  contents.files["data/large.bin"] = large;
  const fs::path master = bundle_.root().path() / "package.zip";
  const std::string sha256 = bundle_.WritePackage(bundle_.Build(contents), master);
  // The real applier, given the old client's version and signed like it.
  const std::string applier = Text(bundle_.Signed(
      Bytes(testing::WithVersionBlock(KIVOVPN_UPDATE_APPLIER, integrity::kProductName, kOld))));
  const std::string old_client = testing::ReadAll(target_ / "kivovpn_windows");
  fs::create_directories(bundle_.paths().SessionRun(kTestUid));
  testing::ChownTree(bundle_.paths().SessionRun(kTestUid), kTestUid);

  const auto arrange = [&] {
    for (const auto& entry : fs::directory_iterator(home_)) fs::remove_all(entry.path());
    fs::create_directories(target_);
    fs::create_directories(downloads_);
    testing::WriteAll(target_ / "kivovpn_windows", old_client);
    testing::WriteAll(target_ / kPortableMarkerName, std::string(kPortableMarkerText));
    testing::WriteAll(target_ / "old-only.txt", "old");
    fs::permissions(target_ / "kivovpn_windows", fs::perms(0755));
    testing::WriteAll(downloads_ / "kivovpn-update", applier);
    fs::permissions(downloads_ / "kivovpn-update", fs::perms(0755));
    fs::copy_file(master, package_);
    testing::ChownTree(home_, kTestUid);
  };
  const std::map<std::string, std::string> old_tree = [&] {
    arrange();
    return testing::ReadTree(target_);
  }();

  // One run; killed `kill_after` after its start unless that is empty. Its duration in ms.
  const auto run = [&](std::optional<std::chrono::microseconds> kill_after) {
    arrange();
    platform::UniqueHandle quit_read, quit_write, ready_read, ready_write;
    EXPECT_EQ(platform::CreateAnonymousPipe(quit_read, quit_write), 0u);
    EXPECT_EQ(platform::CreateAnonymousPipe(ready_read, ready_write), 0u);
    const pid_t client = SpawnAsUser(target_ / "kivovpn_windows", {}, {{quit_read.Get(), 3}},
                                     target_, bundle_.root().path());
    quit_read.Reset();
    // The client has exec'd once its image is the portable folder's program.
    for (int i = 0; i < 200; ++i) {
      std::error_code error;
      if (fs::read_symlink("/proc/" + std::to_string(client) + "/exe", error) ==
          target_ / "kivovpn_windows") {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    platform::UniqueHandle pidfd(static_cast<int>(::syscall(SYS_pidfd_open, client, 0)));
    const auto start = std::chrono::steady_clock::now();
    const pid_t applier_pid =
        SpawnAsUser(downloads_ / "kivovpn-update",
                    {"--apply-portable", "--source", package_.native(), "--sha256", sha256,
                     "--version", integrity::FormatVersion(bundle_.version()), "--target",
                     target_.native(), "--parent-handle", "4", "--ready-handle", "3"},
                    {{ready_write.Get(), 3}, {pidfd.Get(), 4}}, downloads_, bundle_.root().path());
    ready_write.Reset();
    pidfd.Reset();
    std::optional<uint32_t> status;
    std::chrono::steady_clock::time_point ready_at;
    std::thread reader([&] {
      std::array<uint8_t, 4> bytes{};
      size_t got = 0;
      while (got < bytes.size()) {
        const ssize_t n = ::read(ready_read.Get(), bytes.data() + got, bytes.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got == bytes.size()) status = platform::LoadLe32(bytes, 0);
      ready_at = std::chrono::steady_clock::now();
      quit_write.Reset();
    });
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      ::kill(applier_pid, SIGKILL);
    }
    // Sampled until the applier ends: the high-water mark only grows, so the last reading holds.
    std::atomic<bool> ended = false;
    long peak_kib = 0;
    std::thread sampler([&] {
      while (!ended) {
        peak_kib = std::max(peak_kib, PeakResidentKib(applier_pid, downloads_ / "kivovpn-update"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    int wait_status = 0;
    siginfo_t exited{};
    ::waitid(P_PID, static_cast<id_t>(applier_pid), &exited, WEXITED | WNOWAIT);
    ended = true;
    sampler.join();
    // Its processor time tells a slow apply from a crowded machine.
    rusage usage{};
    ::wait4(applier_pid, &wait_status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    const auto duration = end - start;
    reader.join();
    ::waitpid(client, nullptr, 0);
    if (!kill_after) {
      EXPECT_EQ(status, 0u);
      EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;
      using std::chrono::duration_cast;
      using std::chrono::milliseconds;
      std::printf(
          "apply of %zu MiB more: ready after %lld ms, swapped and relaunched %lld ms "
          "later, peak memory %ld KiB, processor time %lld ms\n",
          extra_mib, static_cast<long long>(duration_cast<milliseconds>(ready_at - start).count()),
          static_cast<long long>(duration_cast<milliseconds>(end - ready_at).count()), peak_kib,
          static_cast<long long>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
              (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000);
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(duration);
  };

  const std::chrono::microseconds whole = run(std::nullopt);
  const testing::FileTree new_tree = testing::ReadTree(target_);
  ASSERT_EQ(new_tree.at("data/large.bin").size(), large.size());
  ASSERT_NE(new_tree, old_tree);

  std::uniform_int_distribution<int64_t> instant(0, whole.count());
  for (size_t i = 0; i < instants; ++i) {
    const std::chrono::microseconds kill_after(instant(random));
    SCOPED_TRACE(::testing::Message()
                 << "killed after " << kill_after.count() << " us of " << whole.count());
    run(kill_after);
    const auto at_path = testing::ReadTree(target_);
    ASSERT_TRUE(at_path == old_tree || at_path == new_tree);
    EXPECT_EQ(::access((target_ / "kivovpn_windows").c_str(), X_OK), 0);
    if (at_path == new_tree) {
      bool old_kept = false;
      for (const auto& entry : fs::directory_iterator(home_)) {
        old_kept = old_kept || testing::ReadTree(entry.path()) == old_tree;
      }
      EXPECT_TRUE(old_kept);
    }
  }
}

// The real applier started by root: the status and the exit code are 5, and nothing is staged.
TEST_F(PortableApplyTest, TheRealApplierRunAsRootRefusesWith5) {
  testing::WriteAll(downloads_ / "kivovpn-update",
                    Text(bundle_.Signed(Bytes(testing::WithVersionBlock(
                        KIVOVPN_UPDATE_APPLIER, integrity::kProductName, kOld)))));
  StartClient();
  platform::UniqueHandle ready_read, ready_write;
  ASSERT_EQ(platform::CreateAnonymousPipe(ready_read, ready_write), 0u);
  platform::UniqueHandle pidfd(
      static_cast<int>(::syscall(SYS_pidfd_open, client_->Identity().pid, 0)));
  const pid_t applier =
      SpawnAsUser(downloads_ / "kivovpn-update",
                  {"--apply-portable", "--source", package_.native(), "--sha256", sha256_,
                   "--version", integrity::FormatVersion(bundle_.version()), "--target",
                   target_.native(), "--parent-handle", "4", "--ready-handle", "3"},
                  {{ready_write.Get(), 3}, {pidfd.Get(), 4}}, downloads_, bundle_.root().path(), 0);
  ready_write.Reset();
  int wait_status = 0;
  ASSERT_EQ(::waitpid(applier, &wait_status, 0), applier);
  ASSERT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(platform::Win32FromExitByte(static_cast<uint8_t>(WEXITSTATUS(wait_status))),
            platform::kErrorAccessDenied);
  std::array<uint8_t, 5> bytes{};
  EXPECT_EQ(::read(ready_read.Get(), bytes.data(), bytes.size()), 4);
  EXPECT_EQ(platform::LoadLe32(bytes, 0), platform::kErrorAccessDenied);
  EXPECT_TRUE(WorkFolders().empty());
  EXPECT_TRUE(client_->IsAlive());
}

}  // namespace
}  // namespace kivovpn::update
