// The update wrapper against the desktop client's real update channel on a real messenger pair,
// with jobs that answer as each test scripts them: the maps the module sends arrive as the channel
// reads them, and the error details come back as the update controller reads them.
#include "app/account/windows_update_bridge.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/account/tests/loop_window.h"
#include "app/account/windows_update_failure_mapping.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/scripted_channel_end.h"
#include "windows/runner/client/update/update_channel.h"
#include "windows/runner/engine/public/messenger_pair.h"

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;
using testing::ScriptedAnswer;

// Sixteen of the digits are upper case on purpose: the prepare test expects them in lower case by
// the time the job sees the hash.
constexpr char kSha256[] = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
// Lowercase hex digits get past the channel's own argument check, where "NOT-A-TOKEN" is stopped.
constexpr char kToken[] = "00112233445566778899aabbccddeeff";
// As well formed as kToken but never handed out, so it passes the argument check and is turned
// down further on.
constexpr char kOtherToken[] = "ffeeddccbbaa99887766554433221100";

// A prepared update that consists of its token and reports its own destruction. The flag is held
// by reference, so the ScriptedJobs object that owns it has to be alive when this one is
// destroyed.
class TokenOnly final : public client::PreparedUpdate {
 public:
  TokenOnly(std::string token, bool& released) : token_(std::move(token)), released_(released) {}
  ~TokenOnly() override { released_ = true; }
  std::string_view token() const override { return token_; }

 private:
  std::string token_;
  bool& released_;
};

// Jobs that answer as scripted, keep a prepared update under kToken when the prepare succeeds
// with it, and note what reached them.
class ScriptedJobs final : public client::UpdateJobs {
 public:
  client::UpdateJobResult Prepare(const client::UpdateJob& job,
                                  std::unique_ptr<client::PreparedUpdate>& prepared,
                                  const std::atomic<bool>&) override {
    std::unique_lock lock(mutex_);
    // Noted before the wait below, so a held job has already left its entry. The joined fields let
    // one string comparison cover address, hash, version and package.
    seen_.push_back("prepare " + job.first_argument + "|" + job.sha256 + "|" + job.version + "|" +
                    job.package);
    // Waiting gives up mutex_, without which Hold(false) could never take it to end the wait. A
    // job that is not held passes straight through.
    held_.wait(lock, [&] { return !hold_; });
    if (throw_) throw std::runtime_error("disk gone");
    // Any other answer leaves prepared as the caller passed it, so the token table can script odd
    // values without an update being kept for them.
    if (prepare_.failure.ok() && prepare_.value == TypedValue(kToken)) {
      prepared = std::make_unique<TokenOnly>(kToken, released_);
    }
    return prepare_;
  }

  // Succeeds only for the token of the update that is held, and leaves that update in place, so it
  // can still be discarded after an install.
  client::UpdateJobResult Install(const client::UpdateJob& job,
                                  std::unique_ptr<client::PreparedUpdate>& prepared,
                                  const std::atomic<bool>&, platform::WaitHandle) override {
    const std::lock_guard lock(mutex_);
    seen_.push_back("install " + job.first_argument);
    client::UpdateJobResult result;
    if (!prepared || prepared->token() != job.first_argument) {
      // The failure names its own stage, which is why the tests see "environment" and not the
      // default "install_update".
      result.failure.Set("update_not_prepared", "environment");
    }
    return result;
  }

  // The script stays in force for each later Prepare until it is replaced. Leaving out throws also
  // switches an earlier throwing script off.
  void Script(client::UpdateJobResult prepare, bool throws = false) {
    const std::lock_guard lock(mutex_);
    prepare_ = std::move(prepare);
    throw_ = throws;
  }
  // A Prepare that is waiting returns only after Hold(false). Waking it with hold still true does
  // no harm, since the wait checks hold_ again.
  void Hold(bool hold) {
    const std::lock_guard lock(mutex_);
    hold_ = hold;
    held_.notify_all();
  }
  // Returns a copy made under the lock, so the caller can look through it while a job adds
  // entries.
  std::vector<std::string> seen() {
    const std::lock_guard lock(mutex_);
    return seen_;
  }
  bool released() {
    const std::lock_guard lock(mutex_);
    return released_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable held_;
  client::UpdateJobResult prepare_;
  bool throw_ = false;
  bool hold_ = false;
  bool released_ = false;
  std::vector<std::string> seen_;
};

// The sources capture by value, so they stay valid after this call returns. The mode is handed
// over unchecked, which lets a test report one that the app does not know.
client::UpdateEnvironmentSources Environment(std::string mode, bool native_x64 = true) {
  return client::UpdateEnvironmentSources{
      .is_native_x64 = [native_x64] { return native_x64; },
      .system_build = []() -> std::optional<uint32_t> { return 22631; },
      .program_path = []() -> std::optional<std::filesystem::path> {
        return std::filesystem::path(KIVOVPN_FIXTURE_PROGRAM);
      },
      .installation_mode = [mode] { return mode; },
  };
}

// Goes through FromJson, so a test's version and address get the same reading as those of a
// manifest, with the package fixed to portable.
WindowsUpdateRelease Release(const char* version = "1.4.0",
                             const char* url = "https://updates.example/win/KivoVPN-1.4.0.zip") {
  return WindowsUpdateRelease::FromJson(
      Json{{"version", version}, {"download_url", url}, {"sha256", kSha256}, {"release_notes", ""}},
      WindowsUpdatePackage::kPortable);
}

// A default UpdateFailure counts as ok, so only the value matters.
client::UpdateJobResult Succeeds(TypedValue value) {
  return {update::UpdateFailure{}, std::move(value)};
}

// What a call came to as the update controller records it: the value, or the update failure
// derived from the error with the operation's default code and stage.
template <typename T>
std::string Outcome(QCoro::Task<T> task, std::string_view default_code, std::string_view stage) {
  try {
    // Only a string result is returned as text. Other results are dropped and become "done", so a
    // caller that needs the environment itself has to run the task directly.
    if constexpr (std::is_same_v<T, std::string>) {
      return testing::RunTask(std::move(task));
    } else {
      testing::RunTask(std::move(task));
      return "done";
    }
  } catch (...) {
    // Catching everything turns an unexpected exception into text too, so it shows up in the
    // failed comparison. The current exception can only be fetched inside the handler.
    return WindowsUpdateFailureOf(std::current_exception(), default_code, stage).ToString();
  }
}

// The defaults fill in for a code that is not known or a stage that is empty.
std::string PrepareOutcome(QCoro::Task<std::string> task) {
  return Outcome(std::move(task), "update_prepare_failed", "prepare_update");
}

// Puts the app's bridge on one end of a messenger pair and the client's update channel on the
// other. The channel is missing until a test calls Open, so a test can also see the bridge with
// nobody to answer it.
class WindowsUpdateBridgeTest : public ::testing::Test {
 protected:
  WindowsUpdateBridgeTest() { testing::RequireCoreApplication(); }

  // Mode and architecture are fixed when the channel is built, so trying another value takes
  // another Open. The raw pointer is taken before the jobs move into the channel, which owns them
  // from then on.
  void Open(std::string mode = "portable", bool native_x64 = true) {
    auto jobs = std::make_unique<ScriptedJobs>();
    jobs_ = jobs.get();
    channel_.emplace(pair_.host(), window_, Environment(std::move(mode), native_x64),
                     std::move(jobs));
    *deliver_ = [this] { channel_->DeliverResults(); };
  }

  engine::MessengerPair pair_;
  // The window is constructed before there is a channel to deliver to, so both share this function
  // object and Open fills it in later.
  std::shared_ptr<std::function<void()>> deliver_ = std::make_shared<std::function<void()>>();
  testing::LoopWindow window_{deliver_};
  ChannelClient client_{pair_.app()};
  WindowsUpdateBridge bridge_{client_};
  // Borrowed from the channel: it dangles once channel_ is reset and is valid again after the next
  // Open.
  ScriptedJobs* jobs_ = nullptr;
  // Declared last and therefore destroyed first, while the window and the pair it was given still
  // exist.
  std::optional<client::UpdateChannel> channel_;
};

TEST_F(WindowsUpdateBridgeTest, ReadsTheEnvironmentOfEveryInstallationMode) {
  const WindowsUpdateVersion running = WindowsUpdateVersion::Parse(KIVOVPN_PROJECT_VERSION);
  const struct {
    const char* mode;
    WindowsInstallationMode expected;
  } kCases[] = {
      {"installed", WindowsInstallationMode::kInstalled},
      {"portable", WindowsInstallationMode::kPortable},
      {"unavailable", WindowsInstallationMode::kUnavailable},
  };
  for (const auto& c : kCases) {
    channel_.reset();
    Open(c.mode);
    const WindowsUpdateEnvironment environment = testing::RunTask(bridge_.GetEnvironment());
    // Compares the whole environment, so a wrong version, build or architecture fails as well as a
    // wrong mode.
    EXPECT_EQ(environment, (WindowsUpdateEnvironment{running, 22631, "x64", c.expected})) << c.mode;
  }
}

TEST_F(WindowsUpdateBridgeTest, AnEnvironmentItCannotUseFails) {
  // An unknown mode surfaces as a FormatError with the fixed environment text, not as an update
  // failure with a code and a stage.
  Open("store");
  try {
    testing::RunTask(bridge_.GetEnvironment());
    ADD_FAILURE() << "an unknown installation mode was accepted";
  } catch (const FormatError& error) {
    EXPECT_EQ(error.message(), kInvalidWindowsUpdateEnvironment);
  }
  channel_.reset();
  // On a machine that is not native x64 the call ends in an update failure instead, so it is read
  // through Outcome.
  Open("portable", /*native_x64=*/false);
  EXPECT_EQ(Outcome(bridge_.GetEnvironment(), "update_environment_unavailable", "environment"),
            "WindowsUpdateFailure(update_environment_unavailable, stage: environment)");
}

TEST_F(WindowsUpdateBridgeTest, PrepareSendsTheReleaseAsTheChannelReadsIt) {
  Open();
  jobs_->Script(Succeeds(kToken));
  EXPECT_EQ(PrepareOutcome(bridge_.PrepareUpdate(Release())), kToken);
  // Leading zeros, which the desktop client refuses, and the address's case and default port are
  // gone from what is sent.
  EXPECT_EQ(PrepareOutcome(bridge_.PrepareUpdate(
                Release("001.04.000", "HTTPS://Updates.EXAMPLE:443/win/KivoVPN-1.4.0.zip"))),
            kToken);
  const std::string sent = std::string("prepare https://updates.example/win/KivoVPN-1.4.0.zip|") +
                           "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef" +
                           "|1.4.0|portable";
  // Two equal entries show that both spellings reach the job alike. They also show that a prepared
  // update still being held does not block the next prepare.
  EXPECT_EQ(jobs_->seen(), (std::vector<std::string>{sent, sent}));
}

TEST_F(WindowsUpdateBridgeTest, PrepareFailuresCarryTheirDetails) {
  Open();
  // The trust status is signed here but is reported unsigned: -2146762496 plus 4294967296 gives
  // the 2148204800 expected below.
  const auto failure = [](const char* code, const char* stage, uint32_t windows_error,
                          uint32_t http_status, int32_t trust_status) {
    return client::UpdateJobResult{
        update::UpdateFailure{code, stage, windows_error, http_status, trust_status}, {}};
  };
  // Numbers that are zero are left out of the text, so the 503 case shows HTTP alone. In the last
  // two cases one half comes from the defaults: the empty stage becomes prepare_update, and the
  // unknown code becomes update_prepare_failed while its stage package_hash is kept.
  const struct {
    client::UpdateJobResult result;
    std::string expected;
  } kCases[] = {
      {failure("update_untrusted_publisher", "package_signature", 0, 0, -2146762496),
       "WindowsUpdateFailure(update_untrusted_publisher, stage: package_signature, trust: "
       "2148204800)"},
      {failure("update_download_http_error", "download_http", 0, 503, 0),
       "WindowsUpdateFailure(update_download_http_error, stage: download_http, HTTP: 503)"},
      {failure("update_download_network_error", "download_receive", 12002, 0, 0),
       "WindowsUpdateFailure(update_download_network_error, stage: download_receive, Windows: "
       "12002)"},
      {failure("update_hash_mismatch", "", 0, 0, 0),
       "WindowsUpdateFailure(update_hash_mismatch, stage: prepare_update)"},
      {failure("update_something_new", "package_hash", 0, 0, 0),
       "WindowsUpdateFailure(update_prepare_failed, stage: package_hash)"},
  };
  for (const auto& c : kCases) {
    jobs_->Script(c.result);
    EXPECT_EQ(PrepareOutcome(bridge_.PrepareUpdate(Release())), c.expected);
  }
  // The empty result is never returned, because the job throws first. Neither the job nor the
  // defaults name the stage prepare_exception, so it is added on the way back.
  jobs_->Script({}, /*throws=*/true);
  EXPECT_EQ(PrepareOutcome(bridge_.PrepareUpdate(Release())),
            "WindowsUpdateFailure(update_prepare_failed, stage: prepare_exception)");
}

TEST_F(WindowsUpdateBridgeTest, OnlyAPrintableTokenOfAtMost1024CharactersIsATokenAtAll) {
  Open();
  const std::string not_prepared =
      "WindowsUpdateFailure(update_not_prepared, stage: prepare_update)";
  // The limit does not count code points: 1023 letters and one four-byte character make 1024 of
  // them and are still refused, being 1025 UTF-16 units. The same character after 511 letters
  // passes, so a token need not be ASCII. Space, DEL and line feed do not count as printable, and
  // an answer that is not text is treated like a missing token.
  const struct {
    TypedValue answer;
    std::string expected;
  } kCases[] = {
      {TypedValue(std::string(1024, 't')), std::string(1024, 't')},
      {TypedValue(std::string(1025, 't')), not_prepared},
      {TypedValue(std::string(511, 't') + "\xF0\x9F\x94\x91"),
       std::string(511, 't') + "\xF0\x9F\x94\x91"},
      {TypedValue(std::string(1023, 't') + "\xF0\x9F\x94\x91"), not_prepared},
      {TypedValue(""), not_prepared},
      {TypedValue("tok en"), not_prepared},
      {TypedValue("token\x7F"), not_prepared},
      {TypedValue("token\n"), not_prepared},
      {TypedValue(int32_t{7}), not_prepared},
      {TypedValue(), not_prepared},
  };
  for (const auto& c : kCases) {
    jobs_->Script(Succeeds(c.answer));
    EXPECT_EQ(PrepareOutcome(bridge_.PrepareUpdate(Release())), c.expected);
  }
}

TEST_F(WindowsUpdateBridgeTest, InstallAndDiscardReachThePreparedUpdateByItsToken) {
  Open();
  jobs_->Script(Succeeds(kToken));
  const std::string token = testing::RunTask(bridge_.PrepareUpdate(Release()));
  const auto install = [&](std::string value) {
    return Outcome(bridge_.InstallUpdate(std::move(value)), "update_install_failed",
                   "install_update");
  };
  // Gets through the argument check to the job, which refuses it because another token is held.
  EXPECT_EQ(install(kOtherToken), "WindowsUpdateFailure(update_not_prepared, stage: environment)");
  // The channel's own argument check, a code that passes as it is.
  EXPECT_EQ(install("NOT-A-TOKEN"),
            "WindowsUpdateFailure(invalid_argument, stage: install_update)");
  // Discarding a token that is not held counts as done and must leave the held update alone, which
  // the next line checks.
  EXPECT_EQ(Outcome(bridge_.DiscardUpdate(kOtherToken), "update_storage_failed", "discard_update"),
            "done");
  EXPECT_FALSE(jobs_->released());
  // Installing does not use the update up; the discard that follows is what releases it.
  EXPECT_EQ(install(token), "done");
  EXPECT_EQ(Outcome(bridge_.DiscardUpdate(token), "update_storage_failed", "discard_update"),
            "done");
  EXPECT_TRUE(jobs_->released());
  // With the update gone, even the token that worked before is refused.
  EXPECT_EQ(install(token), "WindowsUpdateFailure(update_not_prepared, stage: environment)");
  EXPECT_EQ(jobs_->seen().back(), std::string("install ") + kToken);
}

TEST_F(WindowsUpdateBridgeTest, ASecondJobWhileOneRunsIsRefusedBusy) {
  Open();
  jobs_->Script(Succeeds(kToken));
  // Has to come before the first prepare, or that job could finish before the second one is sent.
  jobs_->Hold(true);
  // A QCoro task starts running when it is called, so the request is under way without being
  // awaited. Running it to its end here would never return while the job is held.
  QCoro::Task<std::string> first = bridge_.PrepareUpdate(Release());
  // The refusal arrives while the first job is still held, so the second request is turned away
  // and not queued.
  EXPECT_EQ(PrepareOutcome(bridge_.PrepareUpdate(Release())),
            "WindowsUpdateFailure(update_busy, stage: prepare_update)");
  EXPECT_EQ(Outcome(bridge_.DiscardUpdate(kToken), "update_storage_failed", "discard_update"),
            "WindowsUpdateFailure(update_busy, stage: discard_update)");
  // The environment is answered while a job runs.
  EXPECT_EQ(testing::RunTask(bridge_.GetEnvironment()).installation_mode,
            WindowsInstallationMode::kPortable);
  // Must precede the wait for the first task, which cannot finish otherwise.
  jobs_->Hold(false);
  EXPECT_EQ(testing::RunTask(std::move(first)), kToken);
}

TEST_F(WindowsUpdateBridgeTest, WithoutTheChannelTheUpdateIsUnavailable) {
  // Open is not called, so nothing answers on the channel, and the bridge reports that as a
  // failure of its own.
  EXPECT_EQ(PrepareOutcome(bridge_.PrepareUpdate(Release())),
            "WindowsUpdateFailure(update_unavailable, stage: prepare_update)");
}

// Answers the desktop client's channel never gives, on a scripted end.
TEST(WindowsUpdateBridge, AnswersOfTheWrongShapeFail) {
  testing::RequireCoreApplication();
  engine::MessengerPair pair;
  testing::ScriptedChannelEnd end(pair, kUpdateChannel);
  ChannelClient client(pair.app());
  const WindowsUpdateBridge bridge(client);
  // Puts the kind of failure before its message. Only kType is told apart; any other AppFailure is
  // labelled "format: ".
  const auto environment_failure = [&] {
    try {
      testing::RunTask(bridge.GetEnvironment());
      return std::string("ok");
    } catch (const AppFailure& failure) {
      return std::string(failure.kind() == FailureKind::kType ? "type: " : "format: ") +
             failure.message();
    }
  };
  end.Script("getEnvironment", ScriptedAnswer::Value(TypedValue()));
  EXPECT_EQ(environment_failure(), std::string("format: ") + kMissingUpdateEnvironment);
  end.Script("getEnvironment", ScriptedAnswer::Value(TypedValue("x64")));
  // Only the kind is compared, so the wording of the type error stays free.
  EXPECT_EQ(environment_failure().substr(0, 6), "type: ");
  // The module accepts arm64 even though the client's channel in the tests above answers x64.
  end.Script("getEnvironment",
             ScriptedAnswer::Value(TypedValueMap{{"version", "1.0.0"},
                                                 {"windows_build", int32_t{22631}},
                                                 {"arch", "arm64"},
                                                 {"installation_mode", "installed"}}));
  EXPECT_EQ(environment_failure(), "ok");
  // Only the version differs from the accepted answer. Its two parts fail with the version's own
  // message, not with the general one for the environment.
  end.Script("getEnvironment",
             ScriptedAnswer::Value(TypedValueMap{{"version", "1.0"},
                                                 {"windows_build", int32_t{22631}},
                                                 {"arch", "arm64"},
                                                 {"installation_mode", "installed"}}));
  EXPECT_EQ(environment_failure(), std::string("format: ") + kInvalidWindowsUpdateVersion);

  // A null answer is a success for an install, unlike for getEnvironment.
  end.Script("installUpdate", ScriptedAnswer::Value(TypedValue()));
  testing::RunTask(bridge.InstallUpdate(kToken));
  // Asserted, not just expected, because the next line indexes the first element.
  ASSERT_EQ(end.ArgumentsOf("installUpdate").size(), 1u);
  EXPECT_EQ(end.ArgumentsOf("installUpdate")[0], TypedValue(TypedValueMap{{"token", kToken}}));
}

}  // namespace
}  // namespace kivovpn::app
