// The host window in this process, with the test module as its engine's application and fakes
// in the seams of the later channels: posted results, power events, and the order of teardown.
#include "windows/runner/client/host/host_window.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/engine/testing/qt_test_application.h"
#include "windows/runner/client/host/testing/host_test_protocol.h"
#include "windows/runner/platform/core/fakes/os_info_fake.h"
#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::client {
namespace {

// Runs the event loop until `done` or the engine tests' wait has passed.
bool ProcessUntil(const std::function<bool()>& done) {
  return engine::testing::RunEventLoopUntil(done, engine::testing::kEventWait);
}

// Every fake writes to this one list, so a test can compare the order of calls across different
// hooks. The main thread is the one that builds the log, here the fixture's. No lock guards the
// entries: hooks are expected on that thread only, and a call from another clears all_on_main.
struct Log {
  std::vector<std::string> entries;
  std::thread::id main_thread = std::this_thread::get_id();
  bool all_on_main = true;
  void Add(std::string entry) {
    if (std::this_thread::get_id() != main_thread) all_on_main = false;
    entries.push_back(std::move(entry));
  }
};

// Stands in for the update, store and trust channels alike, told apart by the name in front of
// each entry. The destructor logs too, which makes the order of teardown visible. It keeps a
// reference to the log, so the window that owns it has to go before the fixture does.
class FakeChannel : public DiagnosticsStoreChannelHook {
 public:
  FakeChannel(Log& log, std::string name) : log_(log), name_(std::move(name)) {}
  ~FakeChannel() override { log_.Add(name_ + " destroyed"); }
  void DeliverResults() override { log_.Add(name_ + " results"); }
  void SchedulePurge() override { log_.Add(name_ + " purge"); }
  void Reset() override { log_.Add(name_ + " reset"); }

 private:
  Log& log_;
  std::string name_;
};

class HostWindowTest : public ::testing::Test {
 protected:
  // Without an X server this reports the missing prerequisite, which ends the test.
  void SetUp() override { engine::testing::RequireTestApplication(); }

  // Builds a window whose seams only write to log_. The hooks capture the fixture and the
  // environment points at os_, so a test must let the window go before the fixture ends. With
  // broker_starts false the broker hook reports a failed start.
  std::unique_ptr<HostWindow> MakeWindow(bool broker_starts = true) {
    HostEnvironment environment;
    environment.os = &os_;
    environment.network_notifications = false;
    HostSeams& seams = environment.seams;
    seams.start_broker_worker = [this, broker_starts](std::shared_ptr<WindowMessageTarget> target) {
      log_.Add("broker started");
      // Kept so that a test can post as the broker worker would, and can still try after the
      // window is gone.
      broker_target_ = std::move(target);
      return broker_starts;
    };
    seams.deliver_broker_results = [this] { log_.Add("broker results"); };
    seams.cancel_broker_calls = [this] { log_.Add("broker calls cancelled"); };
    seams.shutdown_local_diagnostics = [this] { log_.Add("local diagnostics stopped"); };
    for (const char* name : {"secure store", "openvpn", "wireguard", "diagnostics"}) {
      // The reference binds to the chosen seam itself, so the assignment below fills that seam; a
      // copy would leave it empty. The captured name points to a string literal and stays valid
      // after the loop.
      auto& hook = std::string(name) == "secure store" ? seams.register_secure_store_channel
                   : std::string(name) == "openvpn"    ? seams.register_openvpn_channel
                   : std::string(name) == "wireguard"  ? seams.register_wireguard_channel
                                                       : seams.register_diagnostics_channel;
      hook = [this, name](engine::Engine&) { log_.Add(std::string(name) + " registered"); };
    }
    seams.create_update_channel = [this](engine::Engine&, std::shared_ptr<WindowMessageTarget>) {
      return std::make_unique<FakeChannel>(log_, "update");
    };
    seams.create_diagnostics_store_channel = [this](engine::Engine&,
                                                    std::shared_ptr<WindowMessageTarget>) {
      return std::make_unique<FakeChannel>(log_, "store");
    };
    seams.create_tls_trust_channel = [this](engine::Engine&, std::shared_ptr<WindowMessageTarget>) {
      return std::make_unique<FakeChannel>(log_, "trust");
    };
    // The module gets the report's path as its argument and writes there what it sees, which
    // ReportLines reads back.
    engine::EngineProject project{std::filesystem::path(KIVOVPN_HOST_TEST_MODULE).parent_path(),
                                  KIVOVPN_HOST_TEST_MODULE,
                                  {std::string(testing::kReportArgument) + report_.string()}};
    return std::make_unique<HostWindow>(std::move(project), std::move(environment));
  }

  std::vector<std::string> ReportLines() const {
    std::ifstream file(report_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  // Declared before report_, whose initialiser needs the root's path.
  platform::TempRoot root_;
  std::filesystem::path report_ = root_.path() / "report";
  platform::FakeOsInfo os_;
  Log log_;
  std::shared_ptr<WindowMessageTarget> broker_target_;
};

TEST_F(HostWindowTest, CreatesInOrderAndFailsWithoutTheBrokerWorker) {
  auto window = MakeWindow();
  ASSERT_TRUE(window->Create("KivoVPN", {10, 10}, {1080, 680}));
  // The broker worker comes first, then the four registered channels. The update, store and trust
  // channels are created through factories that log nothing, so they are missing here and show up
  // only when used or destroyed.
  EXPECT_EQ(log_.entries,
            (std::vector<std::string>{"broker started", "secure store registered",
                                      "openvpn registered", "wireguard registered",
                                      "diagnostics registered"}));
  EXPECT_EQ(window->GetHandle()->title(), "KivoVPN");
  // Qt's default minimum is 0, so this shows that a minimum was set, whatever its size.
  EXPECT_GE(window->GetHandle()->minimumSize().width(), 1);

  // The first window still exists here; the refusal comes from the broker hook's false alone.
  auto failing = MakeWindow(/*broker_starts=*/false);
  EXPECT_FALSE(failing->Create("KivoVPN", {10, 10}, {1080, 680}));
}

TEST_F(HostWindowTest, WorkerResultsArriveAsPostedEventsOnTheMainThread) {
  auto window = MakeWindow();
  ASSERT_TRUE(window->Create("KivoVPN", {10, 10}, {1080, 680}));
  // The module starts on the first turn of the event loop.
  ASSERT_TRUE(ProcessUntil([this] { return ReportLines().size() == 1; }));
  log_.entries.clear();
  // The worker holds its own reference to the target. It is joined before the loop runs again, so
  // all five messages are already queued when the main thread starts to deliver them, and the
  // order of posting is the order expected below.
  std::thread worker([target = broker_target_] {
    for (uint32_t message : {kBrokerResultsMessage, kUpdateResultsMessage, kStoreResultsMessage,
                             kTrustResultsMessage, kNetworkAvailableMessage}) {
      EXPECT_TRUE(target->Post(message));
    }
  });
  worker.join();
  // Five messages give five entries: four deliver results, and the fifth, the network notice,
  // purges the store.
  ASSERT_TRUE(ProcessUntil([this] { return log_.entries.size() == 5; }));
  EXPECT_EQ(log_.entries, (std::vector<std::string>{"broker results", "update results",
                                                    "store results", "trust results",
                                                    "store purge"}));
  EXPECT_TRUE(log_.all_on_main);

  // Resume broadcasts purge the store (and tell the module); every broadcast is answered.
  log_.entries.clear();
  // Codes 18, 7 and 6 are resumes, while 4 and 10 are not: five calls return true, but only three
  // purge the store. The purges are logged within the call, so the log is compared without running
  // the loop.
  for (uint32_t code : {18u, 7u, 6u, 4u, 10u}) EXPECT_TRUE(window->HandlePowerBroadcast(code));
  EXPECT_EQ(log_.entries, std::vector<std::string>(3, "store purge"));
  // Each event reached the application module.
  EXPECT_EQ(ReportLines(),
            (std::vector<std::string>{"started drew=1", "event networkAvailable",
                                      "event systemResumed", "event systemResumed",
                                      "event systemResumed"}));
}

TEST_F(HostWindowTest, QuitDestroysInOrderAndEndsTheLoop) {
  auto window = MakeWindow();
  ASSERT_TRUE(window->Create("KivoVPN", {10, 10}, {1080, 680}));
  window->SetQuitOnDestroy(true);
  // Drops the entries from creation, so that the list below holds the teardown alone.
  log_.entries.clear();
  // Taken before the window goes, to have a target to post to afterwards.
  const auto target = window->message_target();
  ASSERT_TRUE(target->Post(kQuitMessage));
  bool timed_out = false;
  QTimer::singleShot(10'000, [&timed_out] {
    timed_out = true;
    QCoreApplication::exit(1);
  });
  // The quit message has to end the loop with 0. If it does not, the timer above ends it with 1
  // after ten seconds, so a failure shows as a wrong code instead of a hang.
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_FALSE(timed_out);
  // Local diagnostics stop first. The channels then go in the order trust, store, update, with the
  // store reset before it is destroyed, and the broker calls are cancelled last.
  EXPECT_EQ(log_.entries,
            (std::vector<std::string>{"local diagnostics stopped", "trust destroyed", "store reset",
                                      "store destroyed", "update destroyed",
                                      "broker calls cancelled"}));
  EXPECT_EQ(window->GetHandle(), nullptr);
  // A result that comes after the window is gone is dropped.
  EXPECT_FALSE(target->Post(kBrokerResultsMessage));
  // The reference handed to the broker worker at its start has to refuse as well, not just the one
  // asked from the window.
  EXPECT_FALSE(broker_target_->Post(kBrokerResultsMessage));
}

}  // namespace
}  // namespace kivovpn::client
