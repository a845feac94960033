// The update controller on the desktop client's real update channel with its real jobs and the
// account client: the local account service names the release and serves a real portable package
// built and signed at test time over HTTPS on 127.0.0.1, which the download trusts through the
// service's authority, for a portable installation of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/account/api_client.h"
#include "app/account/testing/local_service_client.h"
#include "app/account/tests/loop_window.h"
#include "app/account/windows_update_controller.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/virtual_timer_service.h"
#include "windows/runner/client/update/system_update_jobs.h"
#include "windows/runner/client/update/update_channel.h"
#include "windows/runner/common/runtime/tests/runtime_folder_fixture.h"
#include "windows/runner/common/update/portable_marker.h"
#include "windows/runner/common/update/testing/portable_bundle_fixture.h"
#include "windows/runner/common/update/update_staging.h"
#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"

namespace kivovpn::app {
namespace {

namespace fs = std::filesystem;

// Downloading and checking a whole signed bundle takes far longer than a channel answer.
constexpr std::chrono::seconds kPrepareLimit{120};

// Sets up a portable installation, a signed package, the service and the native update channel,
// then joins them through the messenger pair. A test calls Offer first, drives controller_ and
// reads the outcome from State, Requests and StagingFolders.
class WindowsUpdateRoadTest : public ::testing::Test {
 protected:
  WindowsUpdateRoadTest() {
    testing::RequireCoreApplication();
    local_.Start();
    namespace fixture = runtime::test_fixture;
    // The version is stamped before signing because a later change of the bytes would break the
    // signature. 0.9.0 is what the environment must report, and the project's version in Offer has
    // to be above it for a check to end in "available".
    const std::vector<uint8_t> running_program = bundle_.Signed(
        fixture::WithVersion(fixture::ReadWholeFile(KIVOVPN_BUNDLE_TEST_PROGRAM), {0, 9, 0}));
    fixture::MakeTestFolder(portable_folder_);
    fixture::WriteTestFile(portable_folder_ / "kivovpn_windows", running_program);
    fixture::WriteTestFile(portable_folder_ / "kivovpn-service", bundle_.SignedProgram());
    fixture::WriteTestFile(portable_folder_ / update::kPortableMarkerName,
                           update::kPortableMarkerText);
    // The 0 is the same as in staging.uid and in StagingFolders; with another value there the
    // count would look in a folder that staging does not use.
    fs::create_directories(bundle_.paths().LocalAppData(0));
    // The returned digest goes into each manifest that Offer makes, so it has to belong to the
    // bytes served below.
    sha256_ = bundle_.WritePackage(bundle_.Build(bundle_.valid()), bundle_.root().path() / "zip");
    const std::vector<uint8_t> package = fixture::ReadWholeFile(bundle_.root().path() / "zip");
    // The same bytes under two names: the digest and the version stay equal between the offers,
    // and only the address changes.
    for (const char* name : {"KivoVPN-portable.zip", "KivoVPN-portable-rebuilt.zip"}) {
      service_.State().Updates().AddPackageFile(name, std::string(package.begin(), package.end()));
    }

    const auto program = [this]() -> std::optional<fs::path> {
      return portable_folder_ / "kivovpn_windows";
    };
    client::UpdateJobContext context;
    context.is_native_x64 = [] { return true; };
    // The mode is given twice, here for the jobs and as text for the channel's environment; both
    // have to say portable.
    context.installation_mode = [] { return client::InstallationMode::kPortable; };
    context.program_path = program;
    context.paths = bundle_.paths();
    context.staging.paths = bundle_.paths();
    context.staging.uid = 0;
    context.download.ca_bundle = local_.ca_bundle();
    // The jobs get a pointer, so the clock has to outlive them; native_clock_ is declared before
    // channel_ and is thus destroyed after it.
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
    api_.emplace(local_.ByName(), client_, timers_, clock_);
    controller_.emplace(*api_, bridge_, clock_);
  }

  // The service names the package `file` as the release of this version.
  void Offer(const std::string& file) {
    service_.State().Updates().Set(
        {.arch = "x64",
         .package = "portable",
         .manifest = Json{{"version", KIVOVPN_PROJECT_VERSION},
                          {"download_url", "https://127.0.0.1:" + std::to_string(service_.Port()) +
                                               "/updates/packages/" + file},
                          {"sha256", sha256_},
                          {"release_notes", "Corrections."}}});
  }
  // The service's log: "manifest" or the package file asked for, in order.
  std::vector<std::string> Requests() {
    std::vector<std::string> found;
    for (const account_service::LoggedRequest& entry : service_.Log().Entries()) {
      // A manifest request is shortened to one word, as its query does not matter here, while a
      // download keeps its target, which tells the files apart.
      found.push_back(entry.target.starts_with("/v1/updates/") ? "manifest" : entry.target);
    }
    return found;
  }
  std::string State() const {
    std::string text(NameOf(controller_->status()));
    if (controller_->failure()) text += " " + controller_->failure()->ToString();
    return text;
  }
  size_t StagingFolders() const {
    const fs::path updates = bundle_.paths().LocalAppData(0) / update::kUpdatesFolderName;
    // The folder may not exist yet, and a directory_iterator on a missing path would throw.
    if (!fs::exists(updates)) return 0;
    // The empty braces make a default directory_iterator, which is the end of the range.
    return static_cast<size_t>(std::distance(fs::directory_iterator(updates), {}));
  }

  // The order of these members matters: portable_folder_ is computed from bundle_, service_ refers
  // into local_, window_ takes deliver_, and client_ and bridge_ build on pair_. Destruction runs
  // the other way, so the controller goes before the client, the channel and the service it works
  // with.
  update::testing::PortableBundleFixture bundle_;
  std::string sha256_;
  testing::LocalServiceForClient local_;
  account_service::AccountService& service_ = local_.service();
  fs::path portable_folder_ = bundle_.root().path() / "portable" / "KivoVPN";
  platform::FakeClock native_clock_;
  engine::MessengerPair pair_;
  std::shared_ptr<std::function<void()>> deliver_ = std::make_shared<std::function<void()>>();
  testing::LoopWindow window_{deliver_};
  std::optional<client::UpdateChannel> channel_;
  ChannelClient client_{pair_.app()};
  WindowsUpdateBridge bridge_{client_};
  testing::VirtualClock clock_;
  testing::VirtualTimerService timers_{clock_};
  // Made once the service runs, for its port.
  std::optional<ApiClient> api_;
  std::optional<WindowsUpdateController> controller_;
};

TEST_F(WindowsUpdateRoadTest, CheckPrepareAndAChangedManifest) {
  Offer("KivoVPN-portable.zip");
  testing::RunTask(controller_->CheckForUpdates());
  EXPECT_EQ(State(), "available");
  ASSERT_TRUE(controller_->environment().has_value());
  EXPECT_EQ(controller_->environment()->version.ToString(), "0.9.0");
  EXPECT_EQ(controller_->environment()->installation_mode, WindowsInstallationMode::kPortable);

  testing::RunTask(controller_->PrepareUpdate(), kPrepareLimit);
  EXPECT_EQ(State(), "ready");
  EXPECT_TRUE(controller_->HasPreparedUpdate());
  EXPECT_EQ(StagingFolders(), 1u);
  // Preparing asks for the manifest again before it downloads: one request from the check, one
  // from the preparation, then the file.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"manifest", "manifest",
                                                  "/updates/packages/KivoVPN-portable.zip"}));

  // The service now names another file: nothing is installed and the package is let go.
  Offer("KivoVPN-portable-rebuilt.zip");
  bool preinstall_ran = false;
  // Installing reads the manifest once more and compares it with the prepared release. Here the
  // version and the digest agree but the address does not, which is enough to count as changed.
  // The comparison comes before the preinstall step, so that step must not have run.
  EXPECT_FALSE(testing::RunTask(controller_->InstallPreparedUpdate([&]() -> QCoro::Task<> {
    preinstall_ran = true;
    co_return;
  })));
  // The controller falls back to "available" with the reason beside it, so the release now offered
  // can be prepared in its turn.
  EXPECT_EQ(State(), "available WindowsUpdateFailure(update_changed)");
  EXPECT_FALSE(preinstall_ran);
  EXPECT_FALSE(controller_->HasPreparedUpdate());
  EXPECT_EQ(StagingFolders(), 0u);
  // Just one manifest request is added: the rebuilt package is not downloaded on its own account.
  EXPECT_EQ(Requests(),
            (std::vector<std::string>{"manifest", "manifest",
                                      "/updates/packages/KivoVPN-portable.zip", "manifest"}));
}

}  // namespace
}  // namespace kivovpn::app
