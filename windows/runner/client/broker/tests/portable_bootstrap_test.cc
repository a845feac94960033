#include "windows/runner/client/broker/portable_bootstrap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "windows/runner/common/integrity/hex_id.h"
#include "windows/runner/common/runtime/bootstrap_request.h"
#include "windows/runner/common/runtime/tests/runtime_folder_fixture.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::client {
namespace {

namespace fs = std::filesystem;
using runtime::test_fixture::RuntimeFolderFixture;

const fs::path kTestLauncher = KIVOVPN_BOOTSTRAP_TEST_LAUNCHER;

std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t OpenHandleCount() {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Stands in for the elevated start of kivovpn-runtime: runs the test launcher instead, with the
// arguments it was given and the scenario it is to play, and notes what it was asked to start.
class ScenarioLauncher final : public platform::ElevatedLauncher {
 public:
  ScenarioLauncher(const fs::path& root, fs::path broker) : root_(root), broker_(broker) {}

  std::unique_ptr<platform::ProcessRef> Launch(const fs::path& program,
                                               std::span<const std::string> arguments,
                                               platform::WaitHandle abort,
                                               uint32_t& error) override {
    program_ = program;
    arguments_.assign(arguments.begin(), arguments.end());
    // The pipe is served by now: note where, and let the case change its folder.
    served_in_runtime_folder_ = false;
    std::error_code failed;
    for (const auto& entry : fs::directory_iterator(RuntimeFolder(), failed)) {
      served_in_runtime_folder_ |=
          entry.is_socket() &&
          entry.path().filename().string().starts_with("KivoVPN-PortableBootstrap-");
    }
    if (before_start_) before_start_(RuntimeFolder());
    // What root would start, read as the prompt would have it started: after the case's change.
    started_bytes_ = ReadFile(program);
    std::vector<std::string> words = arguments_;
    words.insert(words.end(), {scenario_, root_.string(), broker_.string()});
    return platform::SystemElevatedLauncher()->Launch(kTestLauncher, words, abort, error);
  }

  // The runtime folder of this client's account, where it serves the bootstrap pipe.
  fs::path RuntimeFolder() const {
    return platform::SystemPaths(root_).SessionRun(platform::CallerToken::OfProcess().uid());
  }

  std::string scenario_ = "ok";
  std::function<void(const fs::path& runtime_folder)> before_start_;
  bool served_in_runtime_folder_ = false;
  fs::path root_;
  fs::path broker_;
  fs::path program_;
  std::vector<uint8_t> started_bytes_;
  std::vector<std::string> arguments_;
};

// The sealed copy the client holds, named by its descriptor in the client's own process.
bool IsOwnDescriptorPath(const fs::path& path) {
  const std::string prefix = "/proc/" + std::to_string(::getpid()) + "/fd/";
  return path.native().starts_with(prefix) && path.native().size() > prefix.size();
}

class PortableBootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime's broker is the test launcher's broker role, signed and listed like the service.
    fixture_.files()["kivovpn-service"] = ReadFile(kTestLauncher);
    fixture_.Stage();
    runtime::test_fixture::SetOwnerAndMode(fixture_.service(), 0, 0755);
    own_ = fixture_.launcher().parent_path() / "kivovpn_windows";
    runtime::test_fixture::WriteTestFile(own_, runtime::test_fixture::BuiltProgram());
    ASSERT_EQ(fixture_.signer().Sign(own_), "");
    launcher_.broker_ = fixture_.service();
    // Where the users' runtime folders are made, as the login manager makes them.
    fs::create_directories(launcher_.RuntimeFolder().parent_path());
  }

  std::unique_ptr<platform::ProcessRef> Bootstrap(platform::WaitHandle shutdown = {}) {
    const BootstrapEnvironment env{fixture_.paths(), platform::SystemClock(), launcher_,
                                   [this] { return std::optional(own_); },
                                   [this] { return supported_; }};
    platform::SetLastError(999);
    return BootstrapPortableRuntime(env, shutdown, &broker_path_);
  }

  RuntimeFolderFixture fixture_;
  fs::path own_;
  ScenarioLauncher launcher_{fixture_.root().path(), {}};
  bool supported_ = true;
  fs::path broker_path_ = "stale";
};

TEST_F(PortableBootstrapTest, TheLaunchersBrokerIsTakenAndAnswered) {
  for (const std::string scenario : {"ok", "pieces"}) {
    launcher_.scenario_ = scenario;
    const auto broker = Bootstrap();
    ASSERT_NE(broker, nullptr) << scenario << ": " << platform::GetLastError();
    EXPECT_EQ(platform::GetLastError(), 0u);
    EXPECT_TRUE(broker->IsAlive());
    EXPECT_EQ(broker->ImagePath(), fixture_.service());
    EXPECT_EQ(broker_path_, fixture_.service());
    EXPECT_TRUE(launcher_.served_in_runtime_folder_);

    EXPECT_TRUE(IsOwnDescriptorPath(launcher_.program_)) << launcher_.program_;
    EXPECT_EQ(launcher_.started_bytes_, ReadFile(fixture_.launcher()));
    ASSERT_EQ(launcher_.arguments_.size(), 3u);
    EXPECT_EQ(launcher_.arguments_[0], "--prepare-runtime");
    EXPECT_EQ(launcher_.arguments_[1], std::to_string(platform::CurrentProcessId()));
    EXPECT_TRUE(integrity::IsLowerHex32(launcher_.arguments_[2]));
  }
}

TEST_F(PortableBootstrapTest, RefusalTable) {
  // An older runtime folder: the broker's program, but outside the manifest's folder.
  const fs::path older = fixture_.root().path() / "opt/KivoVPN Runtime/0.9.0-old/kivovpn-service";
  runtime::test_fixture::WriteTestFile(older, ReadFile(fixture_.service()));
  runtime::test_fixture::SetOwnerAndMode(older, 0, 0755);

  struct Case {
    const char* scenario;
    fs::path broker;
    uint32_t error;
  };
  const Case cases[] = {
      {"bad-magic", fixture_.service(), platform::kErrorAccessDenied},
      {"version-2", fixture_.service(), platform::kErrorAccessDenied},
      {"pid-mismatch", fixture_.service(), platform::kErrorAccessDenied},
      {"ok", older, platform::kErrorAccessDenied},
      {"error-1223", fixture_.service(), platform::kErrorCancelled},
      {"exit-early", fixture_.service(), platform::kErrorCancelled},
  };
  for (const Case& c : cases) {
    launcher_.scenario_ = c.scenario;
    launcher_.broker_ = c.broker;
    const size_t handles = OpenHandleCount();
    EXPECT_EQ(Bootstrap(), nullptr) << c.scenario;
    EXPECT_EQ(platform::GetLastError(), c.error) << c.scenario;
    EXPECT_TRUE(broker_path_.empty()) << c.scenario;
    // The broker's handle that came with the request was closed with everything else.
    EXPECT_EQ(OpenHandleCount(), handles) << c.scenario;
  }
}

// The launcher runs as root and connects where the client's account chose the sockets: a runtime
// folder that is not that account's alone is refused before anything connects.
TEST_F(PortableBootstrapTest, TheLauncherRefusesARuntimeFolderNotTheClientsAlone) {
  constexpr uid_t kOtherAccount = 65534;
  struct Case {
    const char* what;
    void (*change)(const fs::path& folder);
    void (*restore)(const fs::path& folder);
  };
  const Case cases[] = {
      {"another owner",
       [](const fs::path& folder) { ASSERT_EQ(::chown(folder.c_str(), kOtherAccount, 0), 0); },
       [](const fs::path& folder) { ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), 0), 0); }},
      {"group-writable", [](const fs::path& folder) { fs::permissions(folder, fs::perms(0770)); },
       [](const fs::path& folder) { fs::permissions(folder, fs::perms(0700)); }},
      {"writable by others",
       [](const fs::path& folder) { fs::permissions(folder, fs::perms(0703)); },
       [](const fs::path& folder) { fs::permissions(folder, fs::perms(0700)); }},
      {"a symlink to the served folder",
       [](const fs::path& folder) {
         fs::rename(folder, folder.parent_path() / "elsewhere");
         fs::create_directory_symlink("elsewhere", folder);
       },
       [](const fs::path& folder) {
         fs::remove(folder);
         fs::rename(folder.parent_path() / "elsewhere", folder);
       }},
  };
  const fs::path log = fixture_.root().path() / "bootstrap_test_launcher.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(log);
    launcher_.before_start_ = c.change;
    EXPECT_EQ(Bootstrap(), nullptr);
    // The launcher ended without having connected: the client saw it go.
    EXPECT_EQ(platform::GetLastError(), platform::kErrorCancelled);
    EXPECT_TRUE(launcher_.served_in_runtime_folder_);
    std::ifstream noted(log);
    std::string line;
    std::getline(noted, line);
    EXPECT_EQ(line, "opening the pipe failed (5)");
    c.restore(launcher_.RuntimeFolder());
  }
  // The folder as the account left it serves again.
  launcher_.before_start_ = nullptr;
  EXPECT_NE(Bootstrap(), nullptr) << platform::GetLastError();
}

// A program of the client's account replaces the launcher in its folder after the client checked
// it, while the administrator reads the prompt: root still starts the bytes that were checked.
TEST_F(PortableBootstrapTest, ALauncherReplacedAfterItsCheckIsNotWhatRootStarts) {
  const std::vector<uint8_t> checked = ReadFile(fixture_.launcher());
  const std::vector<uint8_t> planted = {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'};
  launcher_.before_start_ = [&](const fs::path&) {
    const fs::path next = fixture_.launcher().string() + ".planted";
    runtime::test_fixture::WriteTestFile(next, planted);
    fs::rename(next, fixture_.launcher());
  };
  const auto broker = Bootstrap();
  ASSERT_NE(broker, nullptr) << platform::GetLastError();
  EXPECT_EQ(ReadFile(fixture_.launcher()), planted);
  EXPECT_TRUE(IsOwnDescriptorPath(launcher_.program_)) << launcher_.program_;
  EXPECT_EQ(launcher_.started_bytes_, checked);
}

TEST_F(PortableBootstrapTest, NothingStartsOnAnOldSystemAShutdownOrAForeignSigner) {
  supported_ = false;
  EXPECT_EQ(Bootstrap(), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorOldWinVersion);
  supported_ = true;

  const auto shutdown = platform::ManualResetEvent::Create(true);
  ASSERT_NE(shutdown, nullptr);
  EXPECT_EQ(Bootstrap(shutdown->Handle()), nullptr);
  EXPECT_EQ(platform::GetLastError(), 999u);  // untouched

  // A client signed by someone else than the launcher's signer.
  const integrity::test_signing::TestSigner other(fixture_.root().path() / "other", "Other Maker");
  other.InstallAnchor(fixture_.paths());
  ASSERT_EQ(other.Sign(own_), "");
  EXPECT_EQ(Bootstrap(), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
  EXPECT_TRUE(launcher_.program_.empty());
}

TEST(PortableBootstrapRulesTest, MinimumVersionWireAndPipeName) {
  EXPECT_TRUE(MeetsBootstrapMinimumVersion(10, 0, 14393));
  EXPECT_FALSE(MeetsBootstrapMinimumVersion(10, 0, 14392));
  EXPECT_TRUE(MeetsBootstrapMinimumVersion(10, 1, 0));
  EXPECT_TRUE(MeetsBootstrapMinimumVersion(11, 0, 0));
  EXPECT_FALSE(MeetsBootstrapMinimumVersion(6, 3, 9600));

  const runtime::BootstrapRequest request{runtime::kBootstrapMagic, 1, 1223, 4242, 0x1122334455};
  const auto bytes = runtime::EncodeBootstrapRequest(request);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "KIVB");
  EXPECT_EQ(bytes[16], 0x55);
  EXPECT_EQ(bytes[20], 0x11);
  const auto parsed = runtime::ParseBootstrapRequest(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->error, 1223u);
  EXPECT_EQ(parsed->broker_pid, 4242u);
  EXPECT_EQ(parsed->broker_handle, 0x1122334455u);
  EXPECT_FALSE(runtime::ParseBootstrapRequest(std::span(bytes).first(23)));
  EXPECT_EQ(runtime::BootstrapAnswer(), (std::array<uint8_t, 4>{'K', 'I', 'V', 'B'}));

  const std::string token(32, 'a');
  EXPECT_EQ(runtime::PortableBootstrapPipeName(42, token),
            "\\\\.\\pipe\\KivoVPN-PortableBootstrap-42-" + token);
  EXPECT_EQ(runtime::PortableBootstrapPipeName(0, token), "");
  EXPECT_EQ(runtime::PortableBootstrapPipeName(42, std::string(32, 'A')), "");
  EXPECT_EQ(runtime::PortableBootstrapPipeName(42, std::string(31, 'a')), "");
}

}  // namespace
}  // namespace kivovpn::client
