// The update controller on a scripted update channel end and scripted manifest answers: the
// statuses and failures each operation ends in, what reaches the desktop client and what never
// does (nothing is downloaded that is not newer or not automatic), and one operation at a time.
#include "app/account/windows_update_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/account/api_exception.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/recorded_trace.h"
#include "app/runtime/testing/scripted_channel_end.h"
#include "app/runtime/testing/virtual_timer_service.h"

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;
using testing::ScriptedAnswer;

// Sixty-four hexadecimal characters, the text length of a SHA-256 digest. Release() puts the same
// value into each manifest, so releases in these tests differ by version, URL, package or minimum
// build, but not by digest.
constexpr char kSha256[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The scripted channel end answers prepareUpdate with this token, and the tests expect to see it
// again in the arguments of discardUpdate and installUpdate.
constexpr char kToken[] = "00112233445566778899aabbccddeeff";

// Builds a release through FromJson, the way a manifest answer is read, rather than field by
// field. The default version 1.4.0 is newer than the 1.0.17 that Environment() reports. The
// package kind is passed beside the manifest, not inside it, so a test can return a kind that was
// not asked for.
WindowsUpdateRelease Release(const char* version = "1.4.0",
                             const char* url = "https://updates.example/KivoVPN-1.4.0.zip",
                             WindowsUpdatePackage package = WindowsUpdatePackage::kPortable,
                             std::optional<int64_t> min_build = std::nullopt) {
  Json manifest = {
      {"version", version}, {"download_url", url}, {"sha256", kSha256}, {"release_notes", ""}};
  // Without a minimum build the key is left out altogether; it is not written as null.
  if (min_build) manifest["min_windows_build"] = *min_build;
  return WindowsUpdateRelease::FromJson(manifest, package);
}

// The getEnvironment reply that the release cases are measured against: version 1.0.17 on build
// 22631. A release with a minimum build of 22632 is therefore one build too new, and 1.0.16 is one
// version too old.
TypedValue Environment(const char* mode = "portable", const char* arch = "x64") {
  return TypedValueMap{{"version", "1.0.17"},
                       {"windows_build", int32_t{22631}},
                       {"arch", arch},
                       {"installation_mode", mode}};
}

// The manifest answers in order (the last one repeats), each a release, none, or a failure; a
// held answer waits until the test lets it go.
class ScriptedManifests final : public WindowsUpdateManifests {
 public:
  // With both fields left at their defaults the answer means "no release". A failure wins over a
  // release, because LatestWindowsUpdate looks at it first.
  struct Answer {
    std::optional<WindowsUpdateRelease> release = std::nullopt;
    std::exception_ptr failure = nullptr;
  };
  // The arguments of one request, kept so that a test can check what was asked for as well as how
  // often.
  struct Call {
    std::string arch;
    WindowsUpdatePackage package;
    ManifestFreshness freshness;
  };

  QCoro::Task<std::optional<WindowsUpdateRelease>> LatestWindowsUpdate(
      std::string arch, WindowsUpdatePackage package, ManifestFreshness freshness) override {
    // Recorded before the wait, so a test can see that a held request has arrived while its answer
    // is still outstanding.
    calls.push_back({arch, package, freshness});
    if (hold) co_await hold->Wait();
    // The answer is picked after the wait, so a held call takes what is at the front when it is
    // let go. With no script it answers "no release".
    Answer answer = answers.empty() ? Answer{} : answers.front();
    // The last answer is never removed, which is what makes it repeat: after a script of A and B
    // the first call gets A, and the second and later calls get B.
    if (answers.size() > 1) answers.pop_front();
    if (answer.failure) std::rethrow_exception(answer.failure);
    co_return answer.release;
  }

  // Replaces what is left of an earlier script. The recorded calls and the hold stay as they are,
  // so call counts run on through a test.
  void Script(std::vector<Answer> list) { answers.assign(list.begin(), list.end()); }

  std::deque<Answer> answers;
  std::vector<Call> calls;
  // Empty means that requests are answered without waiting.
  std::optional<Completion> hold;
};

// Lets a test start a check without waiting for it and see later whether it has ended. Both
// references are used after the suspension, so the controller and the flag must outlive the task.
// The flag stays false if the check throws.
QCoro::Task<> CheckThenMark(WindowsUpdateController& controller, bool& done) {
  co_await controller.CheckForUpdates();
  done = true;
}

// Wires a controller to the scripted channel end through a real client and bridge. The controller
// is declared last because it is built from members above it; it is also destroyed first, before
// anything it was given goes away.
class WindowsUpdateControllerTest : public ::testing::Test {
 protected:
  // Scripts a reply for each of the four channel methods, so that a portable x64 installation can
  // be prepared, discarded and installed by default. A test changes one step by scripting that
  // method again.
  WindowsUpdateControllerTest() {
    testing::RequireCoreApplication();
    end_.Script("getEnvironment", ScriptedAnswer::Value(Environment()));
    end_.Script("prepareUpdate", ScriptedAnswer::Value(kToken));
    end_.Script("discardUpdate", ScriptedAnswer::Value(TypedValue()));
    end_.Script("installUpdate", ScriptedAnswer::Value(TypedValue()));
  }

  // Joins the status and the failure into one text, so a single comparison covers both:
  // "available" also proves that no failure is set, while "available
  // WindowsUpdateFailure(update_changed)" shows the two together.
  std::string State() const {
    std::string text(NameOf(controller_.status()));
    if (controller_.failure()) text += " " + controller_.failure()->ToString();
    return text;
  }
  // Counts the calls that reached the channel end since the fixture was built, not since the last
  // operation.
  size_t CallsOf(std::string_view method) const { return end_.ArgumentsOf(method).size(); }

  testing::RecordedTrace trace_;
  engine::MessengerPair pair_;
  testing::ScriptedChannelEnd end_{pair_, kUpdateChannel};
  ChannelClient client_{pair_.app()};
  WindowsUpdateBridge bridge_{client_};
  ScriptedManifests manifests_;
  testing::VirtualClock clock_;
  // Counted up by the callback handed to the controller below, which captures this fixture.
  int changes_ = 0;
  ApiTraceRequestCounter request_ids_;
  WindowsUpdateController controller_{manifests_, bridge_, clock_, [this] { ++changes_; },
                                      request_ids_};
};

// The plain path of a check: environment, manifest request, version comparison, then a release
// that can be installed without the user's help.
TEST_F(WindowsUpdateControllerTest, ACheckFindsANewerPortableRelease) {
  manifests_.Script({{Release()}});
  testing::RunTask(controller_.CheckForUpdates());
  EXPECT_EQ(State(), "available");
  EXPECT_TRUE(controller_.CanUpdate());
  EXPECT_TRUE(controller_.CanAutomaticallyUpdate());
  EXPECT_FALSE(controller_.RequiresManualInstallation());
  // One check reports two changes: it passes through checking and ends in available.
  EXPECT_EQ(changes_, 2);
  ASSERT_EQ(manifests_.calls.size(), 1u);
  EXPECT_EQ(manifests_.calls[0].arch, "x64");
  EXPECT_EQ(manifests_.calls[0].package, WindowsUpdatePackage::kPortable);
  // A check may be answered from the cache, while preparing and installing ask for kRevalidate.
  EXPECT_EQ(manifests_.calls[0].freshness, ManifestFreshness::kCachedAllowed);

  // A second check reuses the environment it knows.
  testing::RunTask(controller_.CheckForUpdates());
  // Still one call after two checks, so the second one did not go over the channel for the
  // environment.
  EXPECT_EQ(CallsOf("getEnvironment"), 1u);
  const auto& events = trace_.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "update environment_cached -"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "update check_succeeded available"),
            events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "update operation_completed available"),
            events.end());
}

// One check for each row, each on a controller of its own. A row gives the environment reply and
// the manifest answer, and expects the final state and the number of manifest requests. Release
// 1.0.17 equals the running version and gives noUpdate; a minimum build of 22632 against 22631
// gives unsupported.
TEST_F(WindowsUpdateControllerTest, CheckOutcomeTable) {
  // Wraps a service reply as the exception that the scripted manifests then throw, so the HTTP
  // status has to travel through the controller into the failure text.
  const auto api = [](const char* body, int status) {
    return std::make_exception_ptr(
        ApiException::FromResponse(body, UtcInstant{}, std::nullopt, status));
  };
  const struct {
    const char* what;
    ScriptedAnswer environment;
    ScriptedManifests::Answer manifest;
    std::string state;
    // Zero where the check must end before a manifest is asked for: on an x86 computer, or when
    // the environment cannot be read.
    size_t manifest_requests;
  } kCases[] = {
      {"no release", ScriptedAnswer::Value(Environment()), {}, "noUpdate", 1},
      {"the running version",
       ScriptedAnswer::Value(Environment()),
       {Release("1.0.17")},
       "noUpdate",
       1},
      {"an older version",
       ScriptedAnswer::Value(Environment()),
       {Release("1.0.16")},
       "noUpdate",
       1},
      {"an x86 computer",
       ScriptedAnswer::Value(Environment("portable", "x86")),
       {Release()},
       "unsupported WindowsUpdateFailure(update_unsupported)",
       0},
      {"a newer Windows needed",
       ScriptedAnswer::Value(Environment()),
       {Release("1.4.0", "https://updates.example/K.zip", WindowsUpdatePackage::kPortable, 22632)},
       "unsupported WindowsUpdateFailure(update_unsupported)",
       1},
      {"an MSI installer",
       ScriptedAnswer::Value(Environment("installed")),
       {Release("1.4.0", "https://updates.example/K.msi", WindowsUpdatePackage::kInstaller)},
       "unsupported WindowsUpdateFailure(update_installer_manual)",
       1},
      {"another package kind than asked",
       ScriptedAnswer::Value(Environment()),
       {Release("1.4.0", "https://updates.example/K.exe", WindowsUpdatePackage::kInstaller)},
       "error WindowsUpdateFailure(update_manifest_invalid, stage: update_check)",
       1},
      {"the service unavailable",
       ScriptedAnswer::Value(Environment()),
       {std::nullopt, api(R"({"error":"maintenance"})", 503)},
       "error WindowsUpdateFailure(update_request_failed, stage: update_check, HTTP: 503)",
       1},
      {"the request's time-out",
       ScriptedAnswer::Value(Environment()),
       {std::nullopt, std::make_exception_ptr(ApiException::RequestTimeout())},
       "error WindowsUpdateFailure(update_network_timeout, stage: update_check)",
       1},
      {"a bad manifest",
       ScriptedAnswer::Value(Environment()),
       {std::nullopt, std::make_exception_ptr(FormatError("Invalid update ETag."))},
       "error WindowsUpdateFailure(update_manifest_invalid, stage: update_check)",
       1},
      {"no environment",
       ScriptedAnswer::Error("update_environment_unavailable", ""),
       {},
       "error WindowsUpdateFailure(update_environment_unavailable, stage: environment)",
       0},
      {"an environment of another shape",
       ScriptedAnswer::Value(TypedValue("x64")),
       {},
       "error WindowsUpdateFailure(update_environment_invalid, stage: environment)",
       0},
      {"no update channel",
       ScriptedAnswer::NotImplemented(),
       {},
       "error WindowsUpdateFailure(update_unavailable, stage: environment)",
       0},
  };
  // The channel, bridge, manifests and controller are new for each row; a shared controller would
  // reuse the environment it knows and ignore the row's own reply. The clock and the request
  // counter come from the fixture.
  for (const auto& c : kCases) {
    testing::RecordedTrace trace;
    engine::MessengerPair pair;
    testing::ScriptedChannelEnd end(pair, kUpdateChannel);
    end.Script("getEnvironment", c.environment);
    ChannelClient client(pair.app());
    WindowsUpdateBridge bridge(client);
    ScriptedManifests manifests;
    manifests.Script({c.manifest});
    // The change callback is empty here, so these rows also cover a controller that has nobody to
    // notify.
    WindowsUpdateController controller(manifests, bridge, clock_, {}, request_ids_);
    testing::RunTask(controller.CheckForUpdates());
    std::string state(NameOf(controller.status()));
    if (controller.failure()) state += " " + controller.failure()->ToString();
    EXPECT_EQ(state, c.state) << c.what;
    EXPECT_EQ(manifests.calls.size(), c.manifest_requests) << c.what;
    // Derived from the expected text: true for the MSI row, false for the others, including the
    // other unsupported ones.
    EXPECT_EQ(controller.RequiresManualInstallation(),
              c.state.find("update_installer_manual") != std::string::npos)
        << c.what;
  }
}

// Preparing goes through the same decisions as a check before it may start a download. The rows
// run one after another on the fixture's controller, so each must also overwrite the state left by
// the row before.
TEST_F(WindowsUpdateControllerTest, NothingIsDownloadedThatIsNotANewerAutomaticRelease) {
  const struct {
    const char* what;
    const char* mode;
    std::optional<WindowsUpdateRelease> release;
    std::string state;
  } kCases[] = {
      {"no release", "portable", std::nullopt, "noUpdate"},
      {"not newer", "portable", Release("1.0.17"), "noUpdate"},
      {"an installer the user runs", "installed",
       Release("1.4.0", "https://updates.example/K.msi", WindowsUpdatePackage::kInstaller),
       "unsupported WindowsUpdateFailure(update_installer_manual)"},
      {"too new a Windows", "portable",
       Release("1.4.0", "https://updates.example/K.zip", WindowsUpdatePackage::kPortable, 30000),
       "unsupported WindowsUpdateFailure(update_unsupported)"},
  };
  for (const auto& c : kCases) {
    // The third row switches from portable to installed on the same controller. It can only end in
    // update_installer_manual if PrepareUpdate reads the environment again: with the portable one
    // still in use, an installer package would be the wrong kind.
    end_.Script("getEnvironment", ScriptedAnswer::Value(Environment(c.mode)));
    manifests_.Script({{c.release}});
    testing::RunTask(controller_.PrepareUpdate());
    EXPECT_EQ(State(), c.state) << c.what;
    EXPECT_EQ(manifests_.calls.back().freshness, ManifestFreshness::kRevalidate) << c.what;
  }
  // Checked once after the loop, since the counts add up over the rows. No download was started,
  // so there is no token to discard either.
  EXPECT_EQ(CallsOf("prepareUpdate"), 0u);
  EXPECT_EQ(CallsOf("discardUpdate"), 0u);
  // An unavailable installation is not prepared for at all.
  end_.Script("getEnvironment", ScriptedAnswer::Value(Environment("unavailable")));
  // Taken here because the rows above have already made requests; what matters is that the number
  // does not grow.
  const size_t requests = manifests_.calls.size();
  testing::RunTask(controller_.PrepareUpdate());
  EXPECT_EQ(State(),
            "error WindowsUpdateFailure(update_environment_unavailable, stage: prepare_update)");
  EXPECT_EQ(manifests_.calls.size(), requests);
}

// Follows one prepared package through an unchanged manifest and then a changed one. Readiness
// belongs to the artifact that was downloaded, not to its version number.
TEST_F(WindowsUpdateControllerTest, APreparedReleaseStaysReadyUntilItChanges) {
  manifests_.Script({{Release()}});
  testing::RunTask(controller_.CheckForUpdates());
  testing::RunTask(controller_.PrepareUpdate());
  EXPECT_EQ(State(), "ready");
  EXPECT_TRUE(controller_.HasPreparedUpdate());
  ASSERT_EQ(CallsOf("prepareUpdate"), 1u);
  // The whole map is compared, so an additional key would fail the test as well. Release notes and
  // minimum build are not passed on.
  EXPECT_EQ(end_.ArgumentsOf("prepareUpdate")[0],
            TypedValue(TypedValueMap{{"download_url", "https://updates.example/KivoVPN-1.4.0.zip"},
                                     {"sha256", kSha256},
                                     {"version", "1.4.0"},
                                     {"package", "portable"}}));
  // The same artifact again: ready without a second download.
  testing::RunTask(controller_.CheckForUpdates());
  // A check that finds the prepared release again goes back to ready and not to available;
  // otherwise the user would be offered the same download twice.
  EXPECT_EQ(State(), "ready");
  testing::RunTask(controller_.PrepareUpdate());
  EXPECT_EQ(State(), "ready");
  EXPECT_EQ(CallsOf("prepareUpdate"), 1u);

  // Another file under the same version: the desktop client lets the old one go.
  manifests_.Script({{Release("1.4.0", "https://updates.example/KivoVPN-1.4.0-b.zip")}});
  // Only the URL differs; version and digest are the same. Comparing versions alone would miss the
  // change.
  testing::RunTask(controller_.CheckForUpdates());
  EXPECT_EQ(State(), "available");
  EXPECT_FALSE(controller_.HasPreparedUpdate());
  // The token of the old package is handed back, so the desktop client can drop a package that
  // will not be installed.
  ASSERT_EQ(CallsOf("discardUpdate"), 1u);
  EXPECT_EQ(end_.ArgumentsOf("discardUpdate")[0], TypedValue(TypedValueMap{{"token", kToken}}));
}

// The check takes the first answer, 1.4.0, and the prepare takes the second, 1.5.0. The release
// the user saw is not the one now offered, so the prepare shows the new one and downloads nothing.
TEST_F(WindowsUpdateControllerTest, APrepareThatFindsAnotherReleaseThanShownStopsAtAvailable) {
  manifests_.Script({{Release()}, {Release("1.5.0", "https://updates.example/K-1.5.0.zip")}});
  testing::RunTask(controller_.CheckForUpdates());
  testing::RunTask(controller_.PrepareUpdate());
  EXPECT_EQ(State(), "available WindowsUpdateFailure(update_changed)");
  EXPECT_EQ(CallsOf("prepareUpdate"), 0u);
  // The new release has replaced the shown one although the prepare stopped, and this is what lets
  // the next prepare match.
  EXPECT_EQ(controller_.release()->version().ToString(), "1.5.0");
  // The next prepare takes the release now shown.
  testing::RunTask(controller_.PrepareUpdate());
  EXPECT_EQ(State(), "ready");
}

// The channel call itself succeeds here, but its reply, a text of 1025 characters, is not accepted
// as a token. The run has to end in an error, since without a usable token nothing could be
// installed or discarded later.
TEST_F(WindowsUpdateControllerTest, ATokenThatIsNoTokenLeavesNothingPrepared) {
  end_.Script("prepareUpdate", ScriptedAnswer::Value(std::string(1025, 't')));
  manifests_.Script({{Release()}});
  testing::RunTask(controller_.PrepareUpdate());
  EXPECT_EQ(State(), "error WindowsUpdateFailure(update_not_prepared, stage: prepare_update)");
  EXPECT_FALSE(controller_.HasPreparedUpdate());
  const auto& events = trace_.events();
  EXPECT_NE(
      std::find(events.begin(), events.end(), "update download_prepare_failed update_not_prepared"),
      events.end());
}

// The whole way from prepare to launch. Launched is a final state for the controller, which the
// second half checks.
TEST_F(WindowsUpdateControllerTest, InstallLaunchesThePreparedPackageAfterThePreinstallStep) {
  manifests_.Script({{Release()}});
  testing::RunTask(controller_.PrepareUpdate());
  std::vector<std::string> order;
  // The step notes how many installUpdate calls the channel end has seen when it runs. Zero proves
  // that it comes before the launch.
  const bool launched = testing::RunTask(controller_.InstallPreparedUpdate([&]() -> QCoro::Task<> {
    order.push_back("preinstall with " + std::to_string(CallsOf("installUpdate")) + " installs");
    // Makes the lambda a coroutine; without it the body would have to return a task itself.
    co_return;
  }));
  EXPECT_TRUE(launched);
  EXPECT_EQ(State(), "launched");
  EXPECT_EQ(order, std::vector<std::string>{"preinstall with 0 installs"});
  ASSERT_EQ(CallsOf("installUpdate"), 1u);
  EXPECT_EQ(end_.ArgumentsOf("installUpdate")[0], TypedValue(TypedValueMap{{"token", kToken}}));
  // The token is used up by the launch, so nothing counts as prepared any more.
  EXPECT_FALSE(controller_.HasPreparedUpdate());
  // The manifest is asked for again, revalidated, before the install, so a release that was
  // replaced since the download is noticed.
  EXPECT_EQ(manifests_.calls.back().freshness, ManifestFreshness::kRevalidate);

  // From now on every operation is skipped.
  const size_t requests = manifests_.calls.size();
  testing::RunTask(controller_.CheckForUpdates());
  testing::RunTask(controller_.PrepareUpdate());
  EXPECT_FALSE(testing::RunTask(controller_.InstallPreparedUpdate({})));
  EXPECT_EQ(State(), "launched");
  EXPECT_EQ(manifests_.calls.size(), requests);
  // One skip each for the check, the prepare and the install.
  EXPECT_EQ(std::count(trace_.events().begin(), trace_.events().end(),
                       "update operation_skipped already_launched"),
            3);
}

// A failing preinstall step stops the install. Codes that the caller may use reach the user
// unchanged, as a ChannelError or as a WindowsUpdateFailure, and gain the stage install_update;
// any other exception becomes update_preinstall_failed.
TEST_F(WindowsUpdateControllerTest, PreinstallFailuresKeepTheCallersUpdateCodes) {
  const struct {
    const char* what;
    std::exception_ptr failure;
    std::string state;
  } kCases[] = {
      {"busy", std::make_exception_ptr(ChannelError("update_busy", "")),
       "error WindowsUpdateFailure(update_busy, stage: install_update)"},
      {"VPN clean-up", std::make_exception_ptr(WindowsUpdateFailure("update_vpn_cleanup_failed")),
       "error WindowsUpdateFailure(update_vpn_cleanup_failed, stage: install_update)"},
      {"anything else", std::make_exception_ptr(std::runtime_error("x")),
       "error WindowsUpdateFailure(update_preinstall_failed, stage: install_update)"},
  };
  manifests_.Script({{Release()}});
  testing::RunTask(controller_.PrepareUpdate());
  for (const auto& c : kCases) {
    // The exception is copied into the lambda, so the step does not depend on the table row.
    EXPECT_FALSE(testing::RunTask(controller_.InstallPreparedUpdate([failure = c.failure]()
                                                                        -> QCoro::Task<> {
      // The co_return after it is never reached, but it makes the lambda a coroutine. The
      // exception is therefore kept in the task and thrown where the controller awaits it, not at
      // the call.
      std::rethrow_exception(failure);
      co_return;
    }))) << c.what;
    EXPECT_EQ(State(), c.state) << c.what;
    // The package survives the failure, so the user can try again. The next row needs this too, as
    // the update is prepared once before the loop.
    EXPECT_TRUE(controller_.HasPreparedUpdate()) << c.what;
  }
  EXPECT_EQ(CallsOf("installUpdate"), 0u);
}

// Two things can change between prepare and install: the release on offer and the installation
// itself. A changed release leaves the new one available, while a changed installation ends in an
// error; both drop the prepared package.
TEST_F(WindowsUpdateControllerTest, InstallStopsWhenTheReleaseOrTheInstallationChanged) {
  // The first answer serves the prepare and the second the install, which finds the same version
  // and digest under another URL.
  manifests_.Script({{Release()}, {Release("1.4.0", "https://updates.example/other.zip")}});
  testing::RunTask(controller_.PrepareUpdate());
  EXPECT_FALSE(testing::RunTask(controller_.InstallPreparedUpdate({})));
  EXPECT_EQ(State(), "available WindowsUpdateFailure(update_changed)");
  EXPECT_EQ(CallsOf("discardUpdate"), 1u);

  // The release now shown is taken up again.
  manifests_.Script({{Release()}});
  // The check has to come first. The shown release is still other.zip, and a prepare that finds a
  // different one would stop at available.
  testing::RunTask(controller_.CheckForUpdates());
  testing::RunTask(controller_.PrepareUpdate());
  ASSERT_TRUE(controller_.HasPreparedUpdate());
  // The computer now reports an installer installation, while the package prepared above is
  // portable.
  end_.Script("getEnvironment", ScriptedAnswer::Value(Environment("installed")));
  EXPECT_FALSE(testing::RunTask(controller_.InstallPreparedUpdate({})));
  EXPECT_EQ(State(), "error WindowsUpdateFailure(update_changed, stage: install_update)");
  EXPECT_FALSE(controller_.HasPreparedUpdate());
  EXPECT_EQ(CallsOf("installUpdate"), 0u);

  // Nothing prepared: only an installer the user runs is no failure.
  EXPECT_FALSE(testing::RunTask(controller_.InstallPreparedUpdate({})));
  EXPECT_EQ(State(), "error WindowsUpdateFailure(update_not_prepared, stage: install_update)");
  manifests_.Script(
      {{Release("1.4.0", "https://updates.example/K.msi", WindowsUpdatePackage::kInstaller)}});
  testing::RunTask(controller_.CheckForUpdates());
  // The call returns false and leaves the state of the check in place, so the user keeps seeing
  // that the installer must be run by hand.
  EXPECT_FALSE(testing::RunTask(controller_.InstallPreparedUpdate({})));
  EXPECT_EQ(State(), "unsupported WindowsUpdateFailure(update_installer_manual)");
  EXPECT_TRUE(controller_.RequiresManualInstallation());
  EXPECT_EQ(CallsOf("installUpdate"), 0u);
}

// Holds a check in the middle of its manifest request and starts the other operations against it.
// A second check joins the first and ends with it; a prepare or an install is turned away at once.
TEST_F(WindowsUpdateControllerTest, ASecondCheckSharesTheRunningOneAndAnotherOperationIsSkipped) {
  manifests_.Script({{Release()}});
  // From here on a manifest request stays open until Complete() is called.
  manifests_.hold.emplace();
  bool first_done = false;
  bool second_done = false;
  auto first = CheckThenMark(controller_, first_done);
  // The environment comes over the channel first, so the loop must turn before the request
  // arrives. Once it is recorded, the check is known to be waiting at the hold.
  ASSERT_TRUE(testing::TurnLoopUntil([&] { return !manifests_.calls.empty(); }));
  EXPECT_EQ(controller_.status(), WindowsUpdateStatus::kChecking);
  auto second = CheckThenMark(controller_, second_done);
  // RunTask returns although the check is still held, which shows that a skipped operation does
  // not wait for its turn.
  testing::RunTask(controller_.PrepareUpdate());
  EXPECT_EQ(controller_.status(), WindowsUpdateStatus::kChecking);
  EXPECT_FALSE(testing::RunTask(controller_.InstallPreparedUpdate({})));
  EXPECT_FALSE(first_done || second_done);

  // One completion ends both checks, as they share a single manifest request.
  manifests_.hold->Complete();
  ASSERT_TRUE(testing::TurnLoopUntil([&] { return first_done && second_done; }));
  EXPECT_EQ(State(), "available");
  EXPECT_EQ(manifests_.calls.size(), 1u);
  EXPECT_EQ(CallsOf("prepareUpdate"), 0u);
  const auto& events = trace_.events();
  EXPECT_EQ(
      std::count(events.begin(), events.end(), "update operation_coalesced operation_in_progress"),
      1);
  // The prepare and the install; the second check is counted as coalesced instead.
  EXPECT_EQ(
      std::count(events.begin(), events.end(), "update operation_skipped operation_in_progress"),
      2);
  EXPECT_EQ(std::count(events.begin(), events.end(), "update operation_started check"), 1);
}

}  // namespace
}  // namespace kivovpn::app
