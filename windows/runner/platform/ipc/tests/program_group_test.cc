// The client's program group on the machine's real cgroup v2 hierarchy, with real processes, and
// the launch requests the client's program launcher reads.
#include "windows/runner/platform/ipc/program_group.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/program_launcher.h"
#include "windows/runner/platform/ipc/testing/test_child.h"
#include "windows/runner/platform/network/testing/lab_command.h"

namespace kivovpn::platform {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kOtherUid = 4242;

TEST(IsValidProgramGroupName, TakesPlainRelativeNamesOnly) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case kCases[] = {
      {"kivovpn/client", true},
      {"kivovpn-test/0123abcd/client", true},
      {"a/b/c/d", true},
      {"a/b/c/d/e", false},  // deeper than four
      {"", false},
      {"/kivovpn/client", false},
      {"kivovpn/client/", false},
      {"kivovpn//client", false},
      {"kivovpn/../client", false},
      {"./client", false},
      {"kivovpn/cli ent", false},
      {"kivovpn/\"client", false},
      {"kivovpn/client\n", false},
      {std::string(65, 'a'), false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsValidProgramGroupName(c.name), c.valid) << c.name;
}

TEST(ParseLaunchRequest, ReadsWhatEncodeWritesAndRefusesTheRest) {
  const std::vector<std::string> argv{"xdg-open", "https://example.test/a b", ""};
  EXPECT_EQ(ParseLaunchRequest(EncodeLaunchRequest(argv)), argv);
  const std::vector<uint8_t> good = EncodeLaunchRequest({"ab"});
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<uint8_t> long_length = good;
  long_length[4] = 3;  // one byte more than there is
  std::vector<uint8_t> too_many = good;
  too_many[0] = static_cast<uint8_t>(kMaxLaunchArguments + 1);
  const std::vector<std::vector<uint8_t>> kRefused = {
      {},
      {0, 0, 0},
      EncodeLaunchRequest({}),
      EncodeLaunchRequest({""}),  // no program
      EncodeLaunchRequest({std::string("a\0b", 3)}),
      EncodeLaunchRequest({std::string(kMaxLaunchArgumentSize + 1, 'a')}),
      trailing,
      long_length,
      too_many,
      std::vector<uint8_t>(good.begin(), good.end() - 1),
  };
  for (size_t i = 0; i < kRefused.size(); ++i) EXPECT_FALSE(ParseLaunchRequest(kRefused[i])) << i;
}

// A group of this test's own, removed however the test ends.
class ProgramGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uint32_t error = 0;
    group_ = ProgramGroup::Open(name_, error);
    if (error == kErrorNotSupported) return MissingPrerequisite("no cgroup v2 hierarchy here");
    ASSERT_TRUE(group_) << error;
  }
  void TearDown() override { ProgramGroup::RemoveIfPresent(name_); }

  fs::path Folder() const { return fs::path("/sys/fs/cgroup") / group_->match().path; }
  // The cgroup v2 hierarchy's mount.
  fs::path Mount() const {
    const std::string& path = group_->match().path;
    return fs::path("/sys/fs/cgroup") / path.substr(0, path.size() - name_.size());
  }

  const std::string name_ = "kivovpn-test/unit-" + std::to_string(CurrentProcessId()) + "/client";
  std::unique_ptr<ProgramGroup> group_;
};

TEST_F(ProgramGroupTest, IsRootOnlyAndNamedAsTheFilterResolvesIt) {
  EXPECT_TRUE(group_->match().path.ends_with(name_)) << group_->match().path;
  EXPECT_EQ(group_->match().level, 3u);  // the hierarchy's root holds kivovpn-test
  EXPECT_TRUE(fs::is_directory(Folder()));
  for (const fs::path& path : {Folder(), Folder() / "cgroup.procs"}) {
    const fs::perms perms = fs::status(path).permissions();
    EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none) << path;
  }
  // A group someone else could write is not taken.
  ASSERT_EQ(RunLabCommand({"chown", std::to_string(kOtherUid), Folder().string()}), kErrorSuccess);
  uint32_t error = 0;
  EXPECT_FALSE(ProgramGroup::Open(name_, error));
  EXPECT_EQ(error, kErrorAccessDenied);
  EXPECT_EQ(RunLabCommand({"chown", "0", Folder().string()}), kErrorSuccess);
}

TEST_F(ProgramGroupTest, AdmitsAHeldProcessAndEmptiesAndGoesOnRequest) {
  const auto sleeper = StartLabCommand({"sleep", "30"});
  ASSERT_TRUE(sleeper);
  uint32_t error = 0;
  const auto process = ProcessRef::Open(sleeper->Pid(), error);
  ASSERT_TRUE(process);
  EXPECT_FALSE(group_->Contains(*process));
  ASSERT_EQ(group_->Admit(*process), kErrorSuccess);
  EXPECT_TRUE(group_->Contains(*process));
  std::vector<uint32_t> members;
  EXPECT_EQ(group_->ListMembers(members), kErrorSuccess);
  EXPECT_EQ(members, std::vector<uint32_t>{sleeper->Pid()});
  // An unprivileged process cannot move itself in.
  const std::string procs = (Folder() / "cgroup.procs").string();
  std::string output;
  EXPECT_NE(RunLabCommand({"setpriv", "--reuid=" + std::to_string(kOtherUid),
                           "--regid=" + std::to_string(kOtherUid), "--clear-groups", "sh", "-c",
                           "echo $$ > " + procs},
                          &output),
            kErrorSuccess);
  EXPECT_EQ(group_->ListMembers(members), kErrorSuccess);
  EXPECT_EQ(members, std::vector<uint32_t>{sleeper->Pid()}) << output;

  EXPECT_EQ(group_->Vacate(), kErrorSuccess);
  EXPECT_FALSE(group_->Contains(*process));
  EXPECT_TRUE(process->IsAlive());
  // A process that has ended is not admitted.
  sleeper->Kill();
  sleeper->Join();
  EXPECT_EQ(group_->Admit(*process), kErrorInvalidParameter);
  EXPECT_EQ(group_->ListMembers(members), kErrorSuccess);
  EXPECT_TRUE(members.empty());

  EXPECT_EQ(group_->Remove(), kErrorSuccess);
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_FALSE(fs::exists(Folder().parent_path()));
  EXPECT_EQ(group_->Remove(), kErrorSuccess);
}

// The process's cgroup v2 group, as /proc/<pid>/cgroup names it.
std::string GroupOf(uint32_t pid) {
  std::ifstream cgroup("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(cgroup, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return "";
}

bool MoveInto(const fs::path& group, uint32_t pid) {
  std::ofstream procs(group / "cgroup.procs");
  procs << pid;
  procs.flush();
  return procs.good();
}

// A login session's group with a scope below it, as logind makes them, of this test's own: the
// client comes from the scope, and whatever the group holds goes back there, or, once the scope
// is gone, to the session above it; never to the hierarchy's root.
TEST_F(ProgramGroupTest, SendsItsMembersBackWhereTheClientCameFromNeverToTheRoot) {
  const std::string session = "/kivovpn-test/session-" + std::to_string(CurrentProcessId());
  const std::string scope = session + "/scope";
  const fs::path session_folder = Mount() / session.substr(1);
  const fs::path scope_folder = Mount() / scope.substr(1);
  ASSERT_TRUE(fs::create_directories(scope_folder));
  const fs::path go = fs::temp_directory_path() / ("kivovpn-fork-" + session.substr(22));
  fs::remove(go);
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // Forks a second process once a line comes through `go`, inside the group by then, as a
  // client's child. The wait forks nothing itself, so the child is the group's only other member.
  const auto client =
      StartLabCommand({"sh", "-c", "read line < '" + go.string() + "'; sleep 30 & wait"});
  ASSERT_TRUE(client);
  uint32_t error = 0;
  const auto process = ProcessRef::Open(client->Pid(), error);
  ASSERT_TRUE(process);
  ASSERT_TRUE(MoveInto(scope_folder, client->Pid()));

  ASSERT_EQ(group_->Admit(*process), kErrorSuccess);
  std::ofstream(go) << "go" << std::endl;
  std::vector<uint32_t> members;
  // Bounded: the shell forks as soon as it has read the line.
  for (int poll = 0; poll < 500 && members.size() < 2; ++poll) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(group_->ListMembers(members), kErrorSuccess);
  }
  ASSERT_EQ(members.size(), 2u) << "the client's child was not forked in the group";
  const uint32_t child = members[0] == client->Pid() ? members[1] : members[0];

  // Another holder of the group (the service's next run) knows the way back as well.
  const auto same = ProgramGroup::Open(name_, error);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Vacate(), kErrorSuccess);
  EXPECT_EQ(GroupOf(client->Pid()), scope);
  EXPECT_EQ(GroupOf(child), scope);

  // The session's scope ends while the client is in the group: the session above takes them.
  ASSERT_EQ(group_->Admit(*process), kErrorSuccess);
  ASSERT_TRUE(MoveInto(Folder(), child));
  ASSERT_TRUE(fs::remove(scope_folder));
  EXPECT_EQ(group_->Remove(), kErrorSuccess);
  EXPECT_EQ(GroupOf(client->Pid()), session);
  EXPECT_EQ(GroupOf(child), session);

  ::kill(static_cast<pid_t>(child), SIGKILL);
  client->Kill();
  client->Join();
  fs::remove(go);
  // The session's group goes once the kernel has finished the ended processes.
  for (int poll = 0; poll < 100 && fs::exists(session_folder); ++poll) {
    std::error_code ignored;
    fs::remove(session_folder, ignored);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(session_folder));
}

// Groups side by side under one parent, each made and removed over and over: a removal takes the
// parent away whenever it is left empty, also between the folders the other's Open makes.
TEST_F(ProgramGroupTest, OpensWhileAnotherGroupsRemovalTakesTheParentAway) {
  constexpr int kRounds = 2000;
  const std::string parent = "kivovpn-test/side-" + std::to_string(CurrentProcessId());
  std::atomic<bool> done{false};
  std::thread beside([&] {
    while (!done) {
      uint32_t error = 0;
      if (const auto group = ProgramGroup::Open(parent + "/b/client", error)) group->Remove();
    }
  });
  int failed = 0;
  uint32_t last_error = kErrorSuccess;
  for (int round = 0; round < kRounds; ++round) {
    uint32_t error = 0;
    const auto group = ProgramGroup::Open(parent + "/a/client", error);
    if (!group) {
      ++failed;
      last_error = error;
      continue;
    }
    EXPECT_EQ(group->Remove(), kErrorSuccess);
  }
  done = true;
  beside.join();
  EXPECT_EQ(failed, 0) << "the last with " << last_error;
  ProgramGroup::RemoveIfPresent(parent + "/a/client");
  ProgramGroup::RemoveIfPresent(parent + "/b/client");
}

}  // namespace
}  // namespace kivovpn::platform
