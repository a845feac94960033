#include <QGuiApplication>
#include <cstdio>

#include "app/ui/bench/frame_bench_scenario.h"

namespace kivovpn::app::bench {
namespace {

struct Switch {
  Qt::Key key;
  AppSection section;
  const char* chord;
};

// Round the three sections the shortcuts reach, ending where the scene starts.
constexpr Switch kSwitches[] = {{Qt::Key_2, AppSection::kLocations, "Ctrl+2"},
                                {Qt::Key_Comma, AppSection::kSettings, "Ctrl+,"},
                                {Qt::Key_1, AppSection::kConnection, "Ctrl+1"}};

testing::UiSceneOptions Options() { return {.signed_in = true}; }

bool Run(testing::UiScene& scene, testing::FrameCostMeter& meter, int rounds) {
  // The shortcuts answer in the window that has the keyboard.
  scene.window().requestActivate();
  if (!scene.WaitUntil([&] { return QGuiApplication::focusWindow() == &scene.window(); })) {
    std::fprintf(stderr, "the window did not take the keyboard\n");
    return false;
  }
  for (int round = 1; round <= rounds; ++round) {
    for (const Switch& step : kSwitches) {
      if (!meter.Drive([&] { scene.Key(step.key, Qt::ControlModifier); })) {
        std::fprintf(stderr, "round %d, %s: the window did not settle\n", round, step.chord);
        return false;
      }
      if (scene.controller().selected_section() != step.section) {
        std::fprintf(stderr, "round %d, %s: the section did not change\n", round, step.chord);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

FrameBenchScenario SectionSwitchScenario() {
  return {"sections", "Ctrl+2, Ctrl+, and Ctrl+1 through the shell, signed in", Options, Run};
}

}  // namespace kivovpn::app::bench
