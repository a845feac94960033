// A scene the frame benchmark measures: how it opens and the inputs it sends, each through the
// meter so that every frame they cause is timed. A new scenario is a file of its own beside this
// one and a line in the benchmark's list.
#pragma once

#include "app/ui/testing/frame_cost_meter.h"
#include "app/ui/testing/ui_scene.h"
#include "tools/account-service/account_state.h"

namespace kivovpn::app::bench {

struct FrameBenchScenario {
  const char* name;
  const char* summary;
  testing::UiSceneOptions (*options)();
  // Sends the inputs of `rounds` rounds, each through meter.Drive; false, after saying why on
  // stderr, when the screen did not follow.
  bool (*run)(testing::UiScene& scene, testing::FrameCostMeter& meter, int rounds);
};

// 500 locations, all but every fiftieth named "Serveur …", in ten countries.
void AddBenchLocations(account_service::AccountState& state);

// Switching round the five sections with the shell's shortcuts and navigation items, signed in,
// in the wide layout, with 500 locations and a complete diagnostic's result.
FrameBenchScenario SectionSwitchScenario();
// The locations page with 500 locations and a search that lists nearly all, scrolled from end to
// end at a steady speed.
FrameBenchScenario LocationsScrollScenario();

}  // namespace kivovpn::app::bench
