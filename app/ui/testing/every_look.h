// The looks every screen's shots and audits go through: light and dark in French, English and
// Arabic (right to left).
#pragma once

#include "app/ui/testing/ui_scene.h"

namespace kivovpn::app::testing {

struct UiLook {
  ThemeMode theme;
  AppLanguage language;
  // For shot names and failure messages: "light_fr", "dark_ar", ...
  const char* name;
};

inline constexpr UiLook kEveryLook[] = {{ThemeMode::kLight, AppLanguage::kFrench, "light_fr"},
                                        {ThemeMode::kDark, AppLanguage::kFrench, "dark_fr"},
                                        {ThemeMode::kLight, AppLanguage::kEnglish, "light_en"},
                                        {ThemeMode::kDark, AppLanguage::kEnglish, "dark_en"},
                                        {ThemeMode::kLight, AppLanguage::kArabic, "light_ar"},
                                        {ThemeMode::kDark, AppLanguage::kArabic, "dark_ar"}};

}  // namespace kivovpn::app::testing
