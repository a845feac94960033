// What the screens' frames cost on a real window: a scenario's inputs go through the real root,
// and each frame they cause is timed from the start of its work (the input, then the window's
// beforeSynchronizing) to frameSwapped. Run by hand under an X server, in software rendering as
// the `ui` tests draw unless QT_QUICK_BACKEND says otherwise:
//   xvfb-run -a build/default/app/ui/ui_frame_bench [scenario] [rounds]
// The scenario defaults to the first one listed, rounds to 20; one round runs first unmeasured.
// It prints the median, 95th percentile and greatest cost per frame and the frames over 16 and
// 33 ms, for all frames and for the frames an input started, and for the latter also the
// processor time their thread spent (under the software render loop, which draws on the thread
// that handles the input), which a loaded machine does not lengthen; then the same for each step
// where the scenario names its steps.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/ui/bench/frame_bench_scenario.h"
#include "app/ui/testing/frame_cost_meter.h"
#include "app/ui/testing/ui_scene.h"
#include "windows/runner/engine/testing/qt_test_application.h"

namespace kivovpn::app::bench {
namespace {

const FrameBenchScenario kScenarios[] = {SectionSwitchScenario(), LocationsScrollScenario()};

void PrintUsage() {
  std::fprintf(stderr, "usage: ui_frame_bench [scenario] [rounds]\nscenarios:\n");
  for (const FrameBenchScenario& scenario : kScenarios)
    std::fprintf(stderr, "  %-12s %s\n", scenario.name, scenario.summary);
}

// The scene reports what went wrong (a QML warning, a screen that did not open) as test failures.
bool SceneFailed() { return ::testing::UnitTest::GetInstance()->Failed(); }

// Beside the time that passed, the processor time the frame's thread spent: where the first is
// long and the second short, the machine was busy with others.
void PrintProcessorCosts(const std::vector<std::chrono::nanoseconds>& processor,
                         const char* indent) {
  if (processor.empty()) return;
  std::printf("%s%s\n", indent,
              testing::FormatFrameCostSummary("input frames, processor time",
                                              testing::SummarizeFrameCosts(processor))
                  .c_str());
}

int Run(const FrameBenchScenario& scenario, int rounds) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    std::fprintf(stderr, "no X server: run it under xvfb-run -a\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  if (engine::testing::RequireTestApplication() == nullptr) return 2;
  {
    testing::UiScene scene(scenario.options());
    if (!scene.ready() || SceneFailed()) {
      std::fprintf(stderr, "the scene did not open\n");
      return 1;
    }
    testing::FrameCostMeter meter(scene.window());
    // The first round makes what is made once (components compiled, glyphs cached).
    if (!scenario.run(scene, meter, 1)) return 1;
    meter.Clear();
    if (!scenario.run(scene, meter, rounds)) return 1;
    const QString backend = QQuickWindow::sceneGraphBackend();
    std::printf("%s, %d rounds, scene graph %s, window %dx%d\n", scenario.name, rounds,
                backend.isEmpty() ? "default" : backend.toStdString().c_str(),
                scene.window().width(), scene.window().height());
    const std::vector<std::chrono::nanoseconds> all = meter.Costs();
    const std::vector<std::chrono::nanoseconds> input = meter.InputCosts();
    std::printf(
        "  %s\n",
        testing::FormatFrameCostSummary("all frames", testing::SummarizeFrameCosts(all)).c_str());
    std::printf("  %s\n",
                testing::FormatFrameCostSummary("input frames", testing::SummarizeFrameCosts(input))
                    .c_str());
    PrintProcessorCosts(meter.InputProcessorCosts(), "  ");
    // Then the same per step, where the scenario names its steps.
    for (const testing::FrameCostMeter::LabelledCosts& step : meter.CostsByLabel()) {
      std::printf("  %s:\n", step.label.c_str());
      std::printf("    %s\n",
                  testing::FormatFrameCostSummary("all frames", testing::SummarizeFrameCosts(step.all))
                      .c_str());
      std::printf("    %s\n", testing::FormatFrameCostSummary(
                                   "input frames", testing::SummarizeFrameCosts(step.input))
                                   .c_str());
      PrintProcessorCosts(step.input_processor, "    ");
    }
  }
  // A QML warning, reported as the scene went, spoils the figures.
  return SceneFailed() ? 1 : 0;
}

}  // namespace
}  // namespace kivovpn::app::bench

int main(int argc, char** argv) {
  using kivovpn::app::bench::kScenarios;
  const kivovpn::app::bench::FrameBenchScenario* scenario = &kScenarios[0];
  int rounds = 20;
  if (argc > 1) {
    scenario = nullptr;
    for (const auto& candidate : kScenarios) {
      if (std::strcmp(candidate.name, argv[1]) == 0) scenario = &candidate;
    }
  }
  if (argc > 2) rounds = std::atoi(argv[2]);
  if (scenario == nullptr || rounds < 1 || argc > 3) {
    kivovpn::app::bench::PrintUsage();
    return 2;
  }
  return kivovpn::app::bench::Run(*scenario, rounds);
}
