#include <gtest/gtest.h>

#include "app/core/tests/controller_test_rig.h"

namespace kivovpn::app::testing {
namespace {

TEST(ControllerSettingsTest, StartsWithTheDefaults) {
  ControllerTestRig rig;
  AppController& controller = *rig.controller;
  EXPECT_FALSE(controller.initialized());
  EXPECT_EQ(controller.theme_mode(), ThemeMode::kLight);
  EXPECT_EQ(controller.security_settings(), SecuritySettings{});
  EXPECT_FALSE(controller.IsBusy());
}

}  // namespace
}  // namespace kivovpn::app::testing
