/*
 * Tests the update channel from the application's side, with scripted jobs in place of real
 * downloads and installs. A call goes through a messenger pair to the channel, whose worker runs
 * the job and posts a notice to the recording window. The test then delivers the results itself,
 * so it decides when an answer arrives and can look at the state before that. The jobs run on
 * another thread, so what they record is guarded by a mutex. The released_ flag shows when a
 * prepared update has been destroyed.
 */
#include "windows/runner/client/update/update_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/client/host/testing/recording_window.h"
#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/engine/public/method_channel.h"

namespace kivovpn::client {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;
using engine::MethodResponse;

// Only its shape counts, 64 hex digits, as the scripted jobs hash nothing.
constexpr char kSha256[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The token every scripted prepare hands out. kOtherToken has the same valid shape but never names
// a prepared update.
constexpr char kToken[] = "00112233445566778899aabbccddeeff";
constexpr char kOtherToken[] = "ffeeddccbbaa99887766554433221100";
// A limit for waiting on the worker, so that a job that never starts fails the test instead of
// hanging it.
constexpr auto kWait = std::chrono::seconds(20);

using testing::RecordingWindow;

// Reports its own destruction through a flag it does not own; the flag must outlive it.
class FakePrepared final : public PreparedUpdate {
 public:
  FakePrepared(std::string token, bool& released) : token_(std::move(token)), released_(released) {}
  ~FakePrepared() override { released_ = true; }
  std::string_view token() const override { return token_; }

 private:
  std::string token_;
  bool& released_;
};

// Jobs that do what the test says: prepare stores a prepared update under kToken (or throws, or
// holds until let go or stopped); install reports what it was given.
class ScriptedJobs final : public UpdateJobs {
 public:
  enum class Behaviour { kSucceed, kThrow, kHoldUntilLetGo, kHoldUntilStopped };

  ScriptedJobs(Behaviour prepare, bool& released) : prepare_(prepare), released_(released) {}

  UpdateJobResult Prepare(const UpdateJob& job, std::unique_ptr<PreparedUpdate>& prepared,
                          const std::atomic<bool>& stopping) override {
    {
      const std::lock_guard lock(mutex_);
      // Recorded and announced before the behaviour is chosen, so WaitUntilStarted also returns
      // for a job that is then held or throws.
      seen_.push_back(job.first_argument + "|" + job.sha256 + "|" + job.version + "|" +
                      job.package);
      started_.notify_all();
    }
    UpdateJobResult result;
    switch (prepare_) {
      case Behaviour::kThrow:
        throw std::runtime_error("disk gone");
      case Behaviour::kHoldUntilLetGo: {
        std::unique_lock lock(mutex_);
        // The condition is a stored flag, so a LetGo that comes before this wait is not lost.
        let_go_.wait(lock, [&] { return go_; });
        break;
      }
      case Behaviour::kHoldUntilStopped:
        // As the download loop does: it watches the stop flag and ends "cancelled".
        while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Returns with `prepared` untouched, so a cancelled job leaves no new update behind.
        result.failure.Set("update_cancelled", "download_read");
        return result;
      case Behaviour::kSucceed:
        break;
    }
    // Assigning also destroys an update the pointer still held, which sets the released flag.
    prepared = std::make_unique<FakePrepared>(kToken, released_);
    result.value = TypedValue(kToken);
    return result;
  }

  // Since updates are prepared only under kToken, a wrong token or no update gives
  // "update_not_prepared", and the right token throws. The throw leaves `prepared` as it was, so a
  // later discard can still find it.
  UpdateJobResult Install(const UpdateJob& job, std::unique_ptr<PreparedUpdate>& prepared,
                          const std::atomic<bool>&, platform::WaitHandle) override {
    UpdateJobResult result;
    if (!prepared || prepared->token() != job.first_argument) {
      result.failure.Set("update_not_prepared", "environment");
    } else if (job.first_argument == kToken) {
      throw std::logic_error("applier vanished");
    }
    return result;
  }

  // The flag stays set, so a later held prepare on the same object passes straight through.
  void LetGo() {
    const std::lock_guard lock(mutex_);
    go_ = true;
    let_go_.notify_all();
  }
  // Counts the prepares started since construction; false if there are fewer than `count` when the
  // wait runs out.
  bool WaitUntilStarted(size_t count) {
    std::unique_lock lock(mutex_);
    return started_.wait_for(lock, kWait, [&] { return seen_.size() >= count; });
  }
  // A copy made under the lock, because the worker may be adding to the list.
  std::vector<std::string> seen() {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  const Behaviour prepare_;
  bool& released_;
  std::mutex mutex_;
  std::condition_variable let_go_;
  std::condition_variable started_;
  bool go_ = false;
  std::vector<std::string> seen_;
};

// Fixed answers for a machine that qualifies. The fixture program supplies the version that
// getEnvironment is expected to report, so it has to carry the project's version.
UpdateEnvironmentSources TestEnvironment() {
  return UpdateEnvironmentSources{
      .is_native_x64 = [] { return true; },
      .system_build = []() -> std::optional<uint32_t> { return 22631; },
      .program_path = []() -> std::optional<std::filesystem::path> {
        return std::filesystem::path(KIVOVPN_FIXTURE_PROGRAM);
      },
      .installation_mode = [] { return std::string("portable"); },
  };
}

// A valid set of arguments with single entries changed: {"version", "1.2"} replaces the default,
// while {"package", "zip"} adds a key the defaults lack.
TypedValue PrepareArguments(TypedValueMap changes = {}) {
  TypedValueMap arguments{{"download_url", "https://updates.example/KivoVPN-Setup"},
                          {"sha256", kSha256},
                          {"version", "1.2.3"}};
  for (auto& [key, value] : changes) arguments.insert_or_assign(key, value);
  return TypedValue(std::move(arguments));
}

// The channel is declared after the messengers, the window and released_, so it is destroyed
// before them. A prepared update it still holds can then set the flag while that exists.
class UpdateChannelTest : public ::testing::Test {
 protected:
  void Open(ScriptedJobs::Behaviour prepare,
            UpdateEnvironmentSources environment = TestEnvironment()) {
    auto jobs = std::make_unique<ScriptedJobs>(prepare, released_);
    // The channel takes ownership of the jobs, so this pointer must not be used once channel_ has
    // been reset.
    jobs_ = jobs.get();
    channel_.emplace(messengers_.host(), window_, std::move(environment), std::move(jobs));
  }

  // Calls from the application's side; empty while the call is unanswered.
  std::shared_ptr<std::optional<MethodResponse>> Call(std::string_view method,
                                                      std::optional<TypedValue> arguments) {
    // Shared with the callback, which may run long after Call has returned: during a delivery or
    // while the channel is torn down.
    auto got = std::make_shared<std::optional<MethodResponse>>();
    app_.InvokeMethod(method, std::move(arguments),
                      [got](MethodResponse response) { *got = std::move(response); });
    return got;
  }

  // Waits for the next completion notice and delivers it, as the main window does.
  void DeliverNext() {
    // Waits for a running total, not for one new notice: the third delivery of a test waits for
    // three posts. A notice that has already come satisfies it at once.
    ASSERT_TRUE(window_.WaitForPosts(++delivered_));
    channel_->DeliverResults();
  }

  // Also requires an empty message. Absent details and null details count as equal, so leaving
  // `details` out demands that the answer carries none.
  static void ExpectError(const std::optional<MethodResponse>& response, std::string_view code,
                          const std::optional<TypedValue>& details = std::nullopt) {
    ASSERT_TRUE(response.has_value());
    ASSERT_EQ(response->kind, MethodResponse::Kind::kError);
    EXPECT_EQ(response->error.code, code);
    EXPECT_EQ(response->error.message, "");
    EXPECT_EQ(response->error.details.value_or(TypedValue()), details.value_or(TypedValue()));
  }

  engine::MessengerPair messengers_;
  engine::MethodChannel app_{std::string(kUpdateChannelName), messengers_.app()};
  RecordingWindow window_;
  bool released_ = false;
  ScriptedJobs* jobs_ = nullptr;
  std::optional<UpdateChannel> channel_;
  size_t delivered_ = 0;
};

// Malformed calls must be answered at once, without a job or a notice; accepted ones stay open
// until their result is delivered.
TEST_F(UpdateChannelTest, ArgumentsAreCheckedBeforeAJobIsQueued) {
  Open(ScriptedJobs::Behaviour::kSucceed);
  struct Case {
    const char* method;
    TypedValue arguments;
    bool accepted;
  };
  const TypedValueMap token{{"token", kToken}};
  // Each row changes one thing from a valid call. The digest may be in upper case, the token may
  // not. A version needs three parts without leading zeros, and 256 is too large for the first. A
  // package of the wrong type counts as absent and means the installer, whereas an unknown name is
  // refused.
  const Case cases[] = {
      {"prepareUpdate", PrepareArguments(), true},
      {"prepareUpdate", PrepareArguments({{"sha256", std::string(kSha256).substr(1)}}), false},
      {"prepareUpdate", PrepareArguments({{"sha256", std::string(63, 'a') + "g"}}), false},
      {"prepareUpdate", PrepareArguments({{"sha256", std::string(64, 'A')}}), true},
      {"prepareUpdate", PrepareArguments({{"version", "1.02.3"}}), false},
      {"prepareUpdate", PrepareArguments({{"version", "256.0.0"}}), false},
      {"prepareUpdate", PrepareArguments({{"version", "1.2"}}), false},
      {"prepareUpdate", PrepareArguments({{"version", int32_t{1}}}), false},
      {"prepareUpdate", PrepareArguments({{"package", int32_t{5}}}), true},
      {"prepareUpdate", PrepareArguments({{"package", "portable"}}), true},
      {"prepareUpdate", PrepareArguments({{"package", "zip"}}), false},
      // The URL itself is judged by the download, so an empty one passes here.
      {"prepareUpdate", PrepareArguments({{"download_url", ""}}), true},
      {"prepareUpdate", PrepareArguments({{"download_url", int64_t{7}}}), false},
      {"prepareUpdate", TypedValue(), false},
      {"discardUpdate", TypedValue(token), true},
      {"installUpdate", TypedValue(TypedValueMap{{"token", std::string(32, 'A')}}), false},
      {"installUpdate", TypedValue(TypedValueMap{{"token", std::string(31, 'a')}}), false},
      {"discardUpdate", TypedValue(TypedValueMap{{"token", std::vector<uint8_t>(32, 'a')}}), false},
      {"discardUpdate", TypedValue(TypedValueMap{}), false},
  };
  for (const Case& c : cases) {
    // Adds the row's index, since many rows share a method name.
    SCOPED_TRACE(c.method + (" " + std::to_string(&c - cases)));
    const auto got = Call(c.method, c.arguments);
    if (!c.accepted) {
      ExpectError(*got, "invalid_argument");
      continue;
    }
    // Holds even if the worker has already finished, because the answer waits for DeliverResults
    // on this thread.
    EXPECT_FALSE(got->has_value()) << "answered before the worker ran";
    DeliverNext();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->kind, MethodResponse::Kind::kSuccess);
  }
  // One entry for each of the five accepted prepares, in order. The upper-case digest arrives
  // unchanged and the package of 5 as "installer". The accepted discard is missing because it
  // calls neither Prepare nor Install.
  EXPECT_EQ(
      jobs_->seen(),
      (std::vector<std::string>{
          std::string("https://updates.example/KivoVPN-Setup|") + kSha256 + "|1.2.3|installer",
          "https://updates.example/KivoVPN-Setup|" + std::string(64, 'A') + "|1.2.3|installer",
          std::string("https://updates.example/KivoVPN-Setup|") + kSha256 + "|1.2.3|installer",
          std::string("https://updates.example/KivoVPN-Setup|") + kSha256 + "|1.2.3|portable",
          std::string("|") + kSha256 + "|1.2.3|installer",
      }));
  const auto unknown = Call("applyUpdate", TypedValue(token));
  ASSERT_TRUE(unknown->has_value());
  EXPECT_EQ((*unknown)->kind, MethodResponse::Kind::kNotImplemented);
  // One notice per accepted call, six in all; the refused calls and the unknown method posted
  // nothing.
  EXPECT_EQ(window_.posts(), std::vector<uint32_t>(delivered_, kUpdateResultsMessage));
}

// Holds the first prepare inside its job, so the calls that follow certainly meet a busy channel.
TEST_F(UpdateChannelTest, BusyFromAcceptanceUntilDelivery) {
  Open(ScriptedJobs::Behaviour::kHoldUntilLetGo);
  const auto first = Call("prepareUpdate", PrepareArguments());
  ExpectError(*Call("prepareUpdate", PrepareArguments()), "update_busy");
  // Malformed calls are told so, and the environment is given, while a job runs.
  ExpectError(*Call("installUpdate", TypedValue(TypedValueMap{{"token", "x"}})),
              "invalid_argument");
  // Answered within the call itself: it needs neither the worker nor a delivery.
  const auto environment = Call("getEnvironment", std::nullopt);
  ASSERT_TRUE(environment->has_value());
  EXPECT_EQ((*environment)->value, TypedValue(TypedValueMap{{"version", KIVOVPN_PROJECT_VERSION},
                                                            {"windows_build", int32_t{22631}},
                                                            {"arch", "x64"},
                                                            {"installation_mode", "portable"}}));

  jobs_->LetGo();
  ASSERT_TRUE(window_.WaitForPosts(1));
  // Finished but not yet delivered: still busy.
  ExpectError(*Call("discardUpdate", TypedValue(TypedValueMap{{"token", kToken}})), "update_busy");
  EXPECT_FALSE(first->has_value());
  DeliverNext();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->value, TypedValue(kToken));

  // Accepted again after the delivery. The token matches no prepared update, yet discarding it
  // still counts as success.
  const auto next = Call("discardUpdate", TypedValue(TypedValueMap{{"token", kOtherToken}}));
  DeliverNext();
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ((*next)->kind, MethodResponse::Kind::kSuccess);
}

// The steps build on each other: the update prepared first must survive a discard and an install
// with another token, then an install that throws, until a discard with its own token releases it.
TEST_F(UpdateChannelTest, JobOutcomesAndThePreparedUpdate) {
  Open(ScriptedJobs::Behaviour::kSucceed);
  // Returns a copy of the answer, which stays valid after the shared holder is gone.
  const auto run = [&](std::string_view method, TypedValue arguments) {
    const auto got = Call(method, std::move(arguments));
    DeliverNext();
    return *got;
  };
  EXPECT_EQ(run("prepareUpdate", PrepareArguments())->value, TypedValue(kToken));
  // Another token: success, and the prepared update stays.
  const auto other = run("discardUpdate", TypedValue(TypedValueMap{{"token", kOtherToken}}));
  EXPECT_EQ(other->kind, MethodResponse::Kind::kSuccess);
  EXPECT_EQ(other->value, TypedValue());
  EXPECT_FALSE(released_);
  // The token is well formed, so the refusal comes from the job, and its failure stage reaches the
  // caller as the "stage" detail.
  ExpectError(run("installUpdate", TypedValue(TypedValueMap{{"token", kOtherToken}})),
              "update_not_prepared", TypedValue(TypedValueMap{{"stage", "environment"}}));
  // An exception ends the job, not the worker.
  ExpectError(run("installUpdate", TypedValue(TypedValueMap{{"token", kToken}})),
              "update_install_failed", TypedValue(TypedValueMap{{"stage", "install_exception"}}));
  // Releases the update, which shows that the throwing install did not lose it.
  EXPECT_EQ(run("discardUpdate", TypedValue(TypedValueMap{{"token", kToken}}))->kind,
            MethodResponse::Kind::kSuccess);
  EXPECT_TRUE(released_);
}

TEST_F(UpdateChannelTest, APrepareThatThrowsFailsAsAPrepare) {
  Open(ScriptedJobs::Behaviour::kThrow);
  const auto got = Call("prepareUpdate", PrepareArguments());
  DeliverNext();
  // The code and the stage name the prepare, unlike those of a throwing install. The exception's
  // own text must not appear, as ExpectError wants an empty message.
  ExpectError(*got, "update_prepare_failed",
              TypedValue(TypedValueMap{{"stage", "prepare_exception"}}));
}

TEST_F(UpdateChannelTest, TeardownAnswersEveryCallAndReleasesThePreparedUpdate) {
  Open(ScriptedJobs::Behaviour::kSucceed);
  const auto prepared = Call("prepareUpdate", PrepareArguments());
  DeliverNext();
  ASSERT_TRUE(prepared->has_value());

  // The worker cannot be held here without a job that watches the stop flag.
  channel_.reset();
  // No discard was called, so only the channel's destruction can have set the flag.
  EXPECT_TRUE(released_);
  const auto after = Call("getEnvironment", std::nullopt);
  ASSERT_TRUE(after->has_value());
  EXPECT_EQ((*after)->kind, MethodResponse::Kind::kNotImplemented) << "the handler is gone";

  // Cleared for the second channel, which shares the flag with the first.
  released_ = false;
  Open(ScriptedJobs::Behaviour::kHoldUntilStopped);
  const auto downloading = Call("prepareUpdate", PrepareArguments());
  // Makes sure that the teardown meets a running job and not one still waiting in the queue.
  ASSERT_TRUE(jobs_->WaitUntilStarted(1));
  channel_.reset();
  // Answered by the destruction, without DeliverResults. No details are expected although the job
  // ends with the stage "download_read", so this is not the job's own result.
  ExpectError(*downloading, "update_cancelled");
}

// Each case spoils one source and keeps the others good, so the error can only come from that
// source.
TEST_F(UpdateChannelTest, EnvironmentUnavailable) {
  struct Case {
    const char* name;
    UpdateEnvironmentSources sources;
  };
  std::vector<Case> cases(3, Case{"", TestEnvironment()});
  cases[0].name = "not a native x64 machine";
  cases[0].sources.is_native_x64 = [] { return false; };
  cases[1].name = "no build number";
  cases[1].sources.system_build = [] { return std::optional<uint32_t>(); };
  cases[2].name = "a program without version block";
  cases[2].sources.program_path = [] {
    // The test program itself: a file that exists and can be read, so what fails is the missing
    // version and not the path.
    return std::optional<std::filesystem::path>("/proc/self/exe");
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes down the previous case's channel before the same messengers serve a new one; in the
    // first round there is none.
    channel_.reset();
    Open(ScriptedJobs::Behaviour::kSucceed, std::move(c.sources));
    ExpectError(*Call("getEnvironment", std::nullopt), "update_environment_unavailable");
  }
}

}  // namespace
}  // namespace kivovpn::client
