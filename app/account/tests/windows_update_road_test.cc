// The update controller on the desktop client's real update channel with its real jobs: a real
// portable package built and signed at test time, served over HTTPS on 127.0.0.1 by a server the
// download trusts through the test's own authority, to a portable installation of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/account/tests/loop_window.h"
#include "app/account/windows_update_controller.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/virtual_timer_service.h"
#include "windows/runner/client/portable_marker.h"
#include "windows/runner/client/update/system_update_jobs.h"
#include "windows/runner/client/update/testing/local_https_server.h"
#include "windows/runner/client/update/testing/portable_bundle_fixture.h"
#include "windows/runner/client/update/update_channel.h"
#include "windows/runner/client/update/update_staging.h"
#include "windows/runner/common/runtime/tests/runtime_folder_fixture.h"
#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"

namespace kivovpn::app {
namespace {

namespace fs = std::filesystem;
using client::testing::HttpsExchange;
using client::testing::LocalHttpsServer;

// Downloading and checking a whole signed bundle takes far longer than a channel answer.
constexpr std::chrono::seconds kPrepareLimit{120};

// The manifest as the account service would give it now.
class CurrentManifest final : public WindowsUpdateManifests {
 public:
  QCoro::Task<std::optional<WindowsUpdateRelease>> LatestWindowsUpdate(std::string arch,
                                                                       WindowsUpdatePackage package,
                                                                       ManifestFreshness) override {
    asked.push_back(arch + "/" + std::string(NameOf(package)));
    // A copy: QCoro 0.8 moves from what co_return names, a member included.
    std::optional<WindowsUpdateRelease> answer = release;
    co_return answer;
  }

  std::optional<WindowsUpdateRelease> release;
  std::vector<std::string> asked;
};

class WindowsUpdateRoadTest : public ::testing::Test {
 protected:
  WindowsUpdateRoadTest()
      : server_(bundle_.root().path() / "server",
                [this](const std::string&, HttpsExchange& exchange) {
                  if (exchange.WriteHead(200, "", static_cast<int64_t>(package_.size()))) {
                    exchange.Write(package_);
                  }
                }) {
    testing::RequireCoreApplication();
    namespace fixture = runtime::test_fixture;
    const std::vector<uint8_t> running_program = bundle_.Signed(
        fixture::WithVersion(fixture::ReadWholeFile(KIVOVPN_BUNDLE_TEST_PROGRAM), {0, 9, 0}));
    fixture::MakeTestFolder(portable_folder_);
    fixture::WriteTestFile(portable_folder_ / "kivovpn_windows", running_program);
    fixture::WriteTestFile(portable_folder_ / "kivovpn-service", bundle_.SignedProgram());
    fixture::WriteTestFile(portable_folder_ / client::kPortableMarkerName,
                           client::kPortableMarkerText);
    fs::create_directories(bundle_.paths().LocalAppData(0));
    sha256_ = bundle_.WritePackage(bundle_.Build(bundle_.valid()), bundle_.root().path() / "zip");
    package_ = fixture::ReadWholeFile(bundle_.root().path() / "zip");

    const auto program = [this]() -> std::optional<fs::path> {
      return portable_folder_ / "kivovpn_windows";
    };
    client::UpdateJobContext context;
    context.is_native_x64 = [] { return true; };
    context.installation_mode = [] { return client::InstallationMode::kPortable; };
    context.program_path = program;
    context.paths = bundle_.paths();
    context.staging.paths = bundle_.paths();
    context.staging.uid = 0;
    context.download.ca_bundle = server_.ca_bundle();
    context.clock = &native_clock_;
    channel_.emplace(pair_.host(), window_,
                     client::UpdateEnvironmentSources{
                         .is_native_x64 = [] { return true; },
                         .system_build = []() -> std::optional<uint32_t> { return 22631; },
                         .program_path = program,
                         .installation_mode = [] { return std::string("portable"); },
                     },
                     client::MakeUpdateJobs(std::move(context)));
    *deliver_ = [this] { channel_->DeliverResults(); };
  }

  WindowsUpdateRelease Release(const std::string& path) const {
    return WindowsUpdateRelease::FromJson(Json{{"version", KIVOVPN_PROJECT_VERSION},
                                               {"download_url", server_.Url(path)},
                                               {"sha256", sha256_},
                                               {"release_notes", "Corrections."}},
                                          WindowsUpdatePackage::kPortable);
  }
  std::string State() const {
    std::string text(NameOf(controller_.status()));
    if (controller_.failure()) text += " " + controller_.failure()->ToString();
    return text;
  }
  size_t StagingFolders() const {
    const fs::path updates = bundle_.paths().LocalAppData(0) / client::kUpdatesFolderName;
    if (!fs::exists(updates)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(updates), {}));
  }

  client::testing::PortableBundleFixture bundle_;
  std::vector<uint8_t> package_;
  std::string sha256_;
  LocalHttpsServer server_;
  fs::path portable_folder_ = bundle_.root().path() / "portable" / "KivoVPN";
  platform::FakeClock native_clock_;
  engine::MessengerPair pair_;
  std::shared_ptr<std::function<void()>> deliver_ = std::make_shared<std::function<void()>>();
  testing::LoopWindow window_{deliver_};
  std::optional<client::UpdateChannel> channel_;
  ChannelClient client_{pair_.app()};
  WindowsUpdateBridge bridge_{client_};
  CurrentManifest manifest_;
  testing::VirtualClock clock_;
  WindowsUpdateController controller_{manifest_, bridge_, clock_};
};

TEST_F(WindowsUpdateRoadTest, CheckPrepareAndAChangedManifest) {
  manifest_.release = Release("/KivoVPN-portable.zip");
  testing::RunTask(controller_.CheckForUpdates());
  EXPECT_EQ(State(), "available");
  ASSERT_TRUE(controller_.environment().has_value());
  EXPECT_EQ(controller_.environment()->version.ToString(), "0.9.0");
  EXPECT_EQ(controller_.environment()->installation_mode, WindowsInstallationMode::kPortable);

  testing::RunTask(controller_.PrepareUpdate(), kPrepareLimit);
  EXPECT_EQ(State(), "ready");
  EXPECT_TRUE(controller_.HasPreparedUpdate());
  EXPECT_EQ(StagingFolders(), 1u);
  EXPECT_EQ(server_.requests().size(), 1u);

  // The service now names another file: nothing is installed and the package is let go.
  manifest_.release = Release("/KivoVPN-portable-rebuilt.zip");
  bool preinstall_ran = false;
  EXPECT_FALSE(testing::RunTask(controller_.InstallPreparedUpdate([&]() -> QCoro::Task<> {
    preinstall_ran = true;
    co_return;
  })));
  EXPECT_EQ(State(), "available WindowsUpdateFailure(update_changed)");
  EXPECT_FALSE(preinstall_ran);
  EXPECT_FALSE(controller_.HasPreparedUpdate());
  EXPECT_EQ(StagingFolders(), 0u);
  EXPECT_EQ(manifest_.asked,
            (std::vector<std::string>{"x64/portable", "x64/portable", "x64/portable"}));
}

}  // namespace
}  // namespace kivovpn::app
