// The frame meter the frame benchmark stands on: an input's handling counts in the frame it
// caused, the frames of the transition it started are each counted, and the summary reads the
// costs as a frame budget does.
#include "app/ui/testing/frame_cost_meter.h"

#include <gtest/gtest.h>
#include <time.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "windows/runner/engine/testing/qt_test_application.h"

namespace kivovpn::app::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

class FrameCostMeterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!engine::testing::RequireTestApplication()) GTEST_SKIP() << "no X server";
    engine_ = std::make_unique<QQmlEngine>();
    window_ = std::make_unique<QQuickWindow>();
    QQmlComponent component(
        engine_.get(), QUrl::fromLocalFile(QStringLiteral(KIVOVPN_UI_FIXTURES "/FrameMeter.qml")));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    item_.reset(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_NE(item_, nullptr);
    window_->resize(200, 100);
    item_->setParentItem(window_->contentItem());
    window_->show();
    ASSERT_TRUE(engine::testing::RunEventLoopUntil([this] { return window_->isExposed(); },
                                                   engine::testing::kEventWait));
  }

  void Call(const char* function) { QMetaObject::invokeMethod(item_.get(), function); }

  // Made once the application is there.
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<QQuickItem> item_;
};

TEST_F(FrameCostMeterTest, AnInputsHandlingCountsInTheFrameItCaused) {
  FrameCostMeter meter(*window_);
  nanoseconds handled{};
  ASSERT_TRUE(meter.Drive([&] {
    QElapsedTimer handling;
    handling.start();
    Call("jump");
    // Work the input's handler does before the window draws: items made and dropped.
    for (int i = 0; i < 5000; ++i) std::make_unique<QQuickItem>(item_.get()).reset();
    handled = nanoseconds(handling.nsecsElapsed());
  }));
  const std::vector<nanoseconds> input = meter.InputCosts();
  ASSERT_EQ(input.size(), 1u);
  EXPECT_GE(input.front(), handled);
  EXPECT_EQ(meter.Costs(), input);
}

nanoseconds ThreadProcessorTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
}

// Time that passes while the thread waits (the machine busy with others) lengthens the frame but
// not its processor time; work the thread does counts in both.
TEST_F(FrameCostMeterTest, TheProcessorTimeLeavesOutTheTimeTheThreadWaited) {
  if (QQuickWindow::sceneGraphBackend() != QStringLiteral("software"))
    GTEST_SKIP() << "the frame is drawn on another thread";
  FrameCostMeter meter(*window_);
  ASSERT_TRUE(meter.Drive([&] {
    Call("jump");
    std::this_thread::sleep_for(milliseconds(150));
    // 20 ms of the thread's own processor time, however busy the machine.
    const nanoseconds start = ThreadProcessorTime();
    while (ThreadProcessorTime() - start < milliseconds(20)) {
    }
  }));
  const std::vector<nanoseconds> input = meter.InputCosts();
  const std::vector<nanoseconds> processor = meter.InputProcessorCosts();
  ASSERT_EQ(input.size(), 1u);
  ASSERT_EQ(processor.size(), 1u);
  EXPECT_GE(input.front(), milliseconds(170));
  EXPECT_GE(processor.front(), milliseconds(20));
  EXPECT_LT(processor.front(), milliseconds(150));
  meter.Clear();
  EXPECT_TRUE(meter.InputProcessorCosts().empty());
}

TEST_F(FrameCostMeterTest, EachFrameOfATransitionIsCountedAndOnlyTheFirstAsTheInputs) {
  FrameCostMeter meter(*window_);
  ASSERT_TRUE(meter.Drive([&] { Call("slide"); }));
  EXPECT_EQ(meter.InputCosts().size(), 1u);
  EXPECT_EQ(meter.Costs().size(), 4u);
  meter.Clear();
  EXPECT_TRUE(meter.Costs().empty());
  EXPECT_TRUE(meter.InputCosts().empty());
}

// The machine holds the window's thread back in the middle of a transition for longer than the
// quiet period: the transition has not settled, its later frames are still to come.
TEST_F(FrameCostMeterTest, AThreadHeldBackDuringATransitionIsNotTakenAsSettled) {
  FrameCostMeter meter(*window_);
  // Connected after the meter's own: the swap is timed before the thread is held.
  int swapped = 0;
  const QMetaObject::Connection held =
      QObject::connect(window_.get(), &QQuickWindow::frameSwapped, window_.get(), [&] {
        if (++swapped == 2) std::this_thread::sleep_for(milliseconds(300));
      });
  const bool settled = meter.Drive([&] { Call("slide"); });
  QObject::disconnect(held);
  ASSERT_TRUE(settled);
  EXPECT_EQ(meter.Costs().size(), 4u);
}

// A render pass that swaps nothing (an update request with nothing to show) comes between the
// input and its frame: it is no frame, and the input still counts in the frame that shows it.
TEST_F(FrameCostMeterTest, APassThatSwapsNothingIsNoFrame) {
  FrameCostMeter meter(*window_);
  // Under a threaded render loop the passes are synchronised on the render thread.
  std::atomic<int> passes = 0;
  const QMetaObject::Connection counted = QObject::connect(
      window_.get(), &QQuickWindow::beforeSynchronizing, window_.get(), [&] { ++passes; },
      Qt::DirectConnection);
  nanoseconds handled{};
  const bool settled = meter.Drive([&] {
    QElapsedTimer handling;
    handling.start();
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(window_.get(), &request);
    Call("jump");
    handled = nanoseconds(handling.nsecsElapsed());
  });
  QObject::disconnect(counted);
  ASSERT_TRUE(settled);
  EXPECT_EQ(passes.load(), 2);
  const std::vector<nanoseconds> input = meter.InputCosts();
  ASSERT_EQ(input.size(), 1u);
  EXPECT_GE(input.front(), handled);
  EXPECT_EQ(meter.Costs(), input);
}

TEST_F(FrameCostMeterTest, AnInputThatChangesNothingNeverSettles) {
  FrameCostMeter meter(*window_);
  EXPECT_FALSE(meter.Drive([] {}, milliseconds(50), milliseconds(300)));
  EXPECT_TRUE(meter.Costs().empty());
}

TEST(SummarizeFrameCosts, ReadsTheCostsAsAFrameBudgetDoes) {
  const auto ms = [](std::initializer_list<int> values) {
    std::vector<nanoseconds> costs;
    for (int value : values) costs.emplace_back(milliseconds(value));
    return costs;
  };
  std::vector<nanoseconds> one_to_twenty;
  for (int i = 20; i >= 1; --i) one_to_twenty.emplace_back(milliseconds(i));
  struct Case {
    const char* what;
    std::vector<nanoseconds> costs;
    FrameCostSummary expected;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"one", ms({40}), {1, milliseconds(40), milliseconds(40), milliseconds(40), 1, 1}},
      // The two middle costs' mean; exactly 16 and 33 ms are within their budgets.
      {"even count",
       ms({33, 3, 16, 2}),
       {4, nanoseconds(9'500'000), milliseconds(33), milliseconds(33), 1, 0}},
      // Nearest rank: 19 of 20 frames are at most 19 ms.
      {"twenty",
       one_to_twenty,
       {20, nanoseconds(10'500'000), milliseconds(19), milliseconds(20), 4, 0}},
      {"over both",
       ms({17, 34, 1}),
       {3, milliseconds(17), milliseconds(34), milliseconds(34), 2, 1}},
  };
  for (const Case& c : cases) {
    const FrameCostSummary s = SummarizeFrameCosts(c.costs);
    EXPECT_EQ(s.frames, c.expected.frames) << c.what;
    EXPECT_EQ(s.median, c.expected.median) << c.what;
    EXPECT_EQ(s.p95, c.expected.p95) << c.what;
    EXPECT_EQ(s.max, c.expected.max) << c.what;
    EXPECT_EQ(s.over_16ms, c.expected.over_16ms) << c.what;
    EXPECT_EQ(s.over_33ms, c.expected.over_33ms) << c.what;
  }
  EXPECT_EQ(FormatFrameCostSummary("input frames", SummarizeFrameCosts(ms({17, 34, 1}))),
            "input frames: 3 frames, median 17.00 ms, p95 34.00 ms, max 34.00 ms, over 16 ms: 2, "
            "over 33 ms: 1");
}

}  // namespace
}  // namespace kivovpn::app::testing
