#include <QGuiApplication>
#include <cstdio>
#include <memory>
#include <optional>

#include "app/ui/bench/frame_bench_scenario.h"
#include "app/ui/testing/diagnostics_desktop.h"

namespace kivovpn::app::bench {
namespace {

struct Switch {
  AppSection section;
  // A shortcut's key with Ctrl, or else the navigation item clicked.
  Qt::Key key;
  const char* nav_item;
  const char* label;
};

// Round the five sections, by shortcut where the shell has one and by the navigation item where
// it has none, ending where the scene starts.
constexpr Switch kSwitches[] = {
    {AppSection::kLocations, Qt::Key_2, nullptr, "Ctrl+2, locations"},
    {AppSection::kDevices, Qt::Key_unknown, "navDevices", "devices item"},
    {AppSection::kSettings, Qt::Key_Comma, nullptr, "Ctrl+comma, settings"},
    {AppSection::kHelp, Qt::Key_unknown, "navHelp", "help item"},
    {AppSection::kConnection, Qt::Key_1, nullptr, "Ctrl+1, connection"}};

testing::UiSceneOptions Options() {
  testing::UiSceneOptions options;
  options.signed_in = true;
  options.accounts = AddBenchLocations;
  // The report store and the native side the complete diagnostic needs; the scene owns them.
  auto diagnostics = std::make_shared<std::optional<testing::DiagnosticsDesktop>>();
  options.channel_ends = [diagnostics](testing::ControllerTestRig& rig) {
    diagnostics->emplace(rig.pair);
  };
  return options;
}

// The help page holds a complete diagnostic's result before the switches are measured. The run
// is set-up, not measured: it starts on the controller.
bool RunCompleteDiagnostic(testing::UiScene& scene) {
  scene.controller().SelectSection(AppSection::kHelp);
  scene.controller().runCompleteDiagnostic();
  if (!scene.WaitUntil([&] {
        return !scene.controller().completeDiagnosticRunningValue() &&
               !scene.controller().diagnosticChecksValue().isEmpty();
      })) {
    std::fprintf(stderr, "the complete diagnostic gave no result\n");
    return false;
  }
  scene.controller().SelectSection(AppSection::kConnection);
  return true;
}

// The section's page made, in the view and its transition ended: a page is made over several
// turns of the event loop, which draw nothing, after the input's first frame.
bool PageShown(testing::UiScene& scene, AppSection section) {
  QObject* pages = scene.Find("pages");
  if (pages == nullptr) return false;
  auto* making = pages->property("making").value<QObject*>();
  return pages->property("shownSection").toInt() == static_cast<int>(section) &&
         making != nullptr && making->property("key").isNull() &&
         !pages->property("busy").toBool();
}

bool Run(testing::UiScene& scene, testing::FrameCostMeter& meter, int rounds) {
  // The shortcuts answer in the window that has the keyboard.
  scene.window().requestActivate();
  if (!scene.WaitUntil([&] { return QGuiApplication::focusWindow() == &scene.window(); })) {
    std::fprintf(stderr, "the window did not take the keyboard\n");
    return false;
  }
  if (scene.controller().diagnosticChecksValue().isEmpty() && !RunCompleteDiagnostic(scene)) {
    return false;
  }
  for (int round = 1; round <= rounds; ++round) {
    for (const Switch& step : kSwitches) {
      meter.SetLabel(step.label);
      const auto input = [&] {
        if (step.nav_item != nullptr) {
          (void)scene.Click(step.nav_item);
        } else {
          scene.Key(step.key, Qt::ControlModifier);
        }
      };
      if (!meter.DriveUntil(input, [&] { return PageShown(scene, step.section); })) {
        std::fprintf(stderr, "round %d, %s: the window did not settle\n", round, step.label);
        return false;
      }
      if (scene.controller().selected_section() != step.section) {
        std::fprintf(stderr, "round %d, %s: the section did not change\n", round, step.label);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

FrameBenchScenario SectionSwitchScenario() {
  return {"sections",
          "the five sections by shortcut and navigation item, signed in, with 500 locations and "
          "a complete diagnostic's result",
          Options, Run};
}

}  // namespace kivovpn::app::bench
