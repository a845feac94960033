// A desktop colour scheme the test sets by hand.
#pragma once

#include "app/ui/system_color_scheme.h"

namespace kivovpn::app::ui::testing {

class FakeSystemColorScheme final : public SystemColorScheme {
  Q_OBJECT

 public:
  using SystemColorScheme::SystemColorScheme;

  bool IsDark() const override { return dark_; }

  void SetDark(bool dark) {
    if (dark == dark_) return;
    dark_ = dark;
    emit Changed();
  }

 private:
  bool dark_ = false;
};

}  // namespace kivovpn::app::ui::testing
