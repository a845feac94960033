// The control set on an X server, in the light and the dark look: one screenshot per look in the
// build folder, and probes on the grabbed window that each control painted in its colours.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <memory>
#include <string>

#include "app/ui/engine_look.h"
#include "app/ui/module/app_qml_module.h"
#include "app/ui/testing/fake_system_color_scheme.h"
#include "app/ui/theme.h"
#include "app/ui/ui_environment.h"
#include "windows/runner/engine/testing/qt_test_application.h"

namespace kivovpn::app::ui {
namespace {

QColor Blend(QRgb under, QRgb over, double opacity) {
  const auto mix = [opacity](int a, int b) {
    return static_cast<int>(std::lround(a * (1 - opacity) + b * opacity));
  };
  return QColor(mix(qRed(under), qRed(over)), mix(qGreen(under), qGreen(over)),
                mix(qBlue(under), qBlue(over)));
}

bool Near(QColor seen, QColor expected) {
  return std::abs(seen.red() - expected.red()) <= 2 &&
         std::abs(seen.green() - expected.green()) <= 2 &&
         std::abs(seen.blue() - expected.blue()) <= 2;
}

std::string Describe(QColor colour) { return colour.name().toStdString(); }

// Where a probe looks: a point of an item's painted background, in window pixels.
struct Probe {
  const char* object;  // an item, or a popup whose background is probed
  double x;            // from the item's left edge; negative from its right edge
  double y;            // fraction of the item's height
  QColor expected;
};

class ControlSetUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!engine::testing::RequireTestApplication()) return;
    environment_ = std::make_unique<UiEnvironment>();
    // Fixed, so screenshots and probes do not depend on the X server's DPI.
    environment_->setTextScale(1);
    theme_ = std::make_unique<Theme>(scheme_, *environment_);
    theme_->SetLocale(AppLocale{"fr", "", ""});
    view_ = std::make_unique<QQuickView>();
    RegisterAppQmlModule();
    ProvideLook(*view_->engine(), *theme_, *environment_);
    view_->setResizeMode(QQuickView::SizeViewToRootObject);
    view_->setSource(QUrl::fromLocalFile(KIVOVPN_CONTROL_SET_GALLERY));
    ready_ = view_->status() == QQuickView::Ready;
    ASSERT_TRUE(ready_) << (view_->errors().isEmpty()
                                ? std::string("not ready")
                                : view_->errors().first().toString().toStdString());
    view_->show();
    ASSERT_TRUE(engine::testing::RunEventLoopUntil([this] { return view_->isExposed(); },
                                                   engine::testing::kEventWait));
  }

  QRectF SceneRect(const char* name) {
    QObject* object = view_->rootObject()->findChild<QObject*>(name);
    if (!object) return {};
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item) item = object->property("background").value<QQuickItem*>();
    if (!item) return {};
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  }

  // Grabs the window in the theme's current look, saves it and checks every probe.
  void ShootAndProbe(const char* file_name, const std::vector<Probe>& probes) {
    const QImage image = view_->grabWindow();
    ASSERT_FALSE(image.isNull());
    const QString path = QStringLiteral(KIVOVPN_SCREENSHOT_FOLDER "/") + file_name;
    EXPECT_TRUE(image.save(path)) << path.toStdString();
    const double ratio = image.devicePixelRatio();
    for (const Probe& probe : probes) {
      const QRectF rect = SceneRect(probe.object);
      ASSERT_FALSE(rect.isEmpty()) << probe.object;
      const double x = probe.x >= 0 ? rect.left() + probe.x : rect.right() + probe.x;
      const double y = rect.top() + rect.height() * probe.y;
      const QColor seen =
          image.pixelColor(static_cast<int>(x * ratio), static_cast<int>(y * ratio));
      EXPECT_TRUE(Near(seen, probe.expected))
          << file_name << " " << probe.object << ": " << Describe(seen) << " instead of "
          << Describe(probe.expected);
    }
  }

  std::vector<Probe> ProbesForTheLookInForce() const {
    const Palette& palette = PaletteFor(theme_->brightness());
    const double disabled = theme_->dark() ? 0.18 : 0.30;
    return {
        {"tipAnchor", 4, 0.5, QColor::fromRgba(palette.background)},
        {"filledButton", 4, 0.5, QColor::fromRgba(0xFFF4C95D)},
        {"disabledButton", 4, 0.5, Blend(palette.background, 0xFFF4C95D, disabled)},
        {"outlinedButton", 0.5, 0.5, QColor::fromRgba(palette.outline)},
        {"outlinedButton", 4, 0.5, QColor::fromRgba(palette.background)},
        {"emptyField", 6, 0.5, QColor::fromRgba(palette.lowest_container)},
        {"emptyField", 0.5, 0.5, QColor::fromRgba(palette.outline)},
        {"card", 6, 0.5, QColor::fromRgba(palette.surface)},
        {"card", 0.5, 0.5, QColor::fromRgba(palette.outline_variant)},
        {"chip", 3, 0.5, QColor::fromRgba(palette.surface)},
        {"checkedChip", 3, 0.5, QColor::fromRgba(palette.primary_container)},
        {"dialog", 6, 0.5, QColor::fromRgba(palette.surface)},
        {"dialog", 0.5, 0.5, QColor::fromRgba(palette.outline_variant)},
        {"snackBar", 5, 0.5, QColor::fromRgba(0xFF17242C)},
        {"toolTip", 4, 0.5, QColor::fromRgba(palette.text)},
    };
  }

  testing::FakeSystemColorScheme scheme_;
  std::unique_ptr<UiEnvironment> environment_;
  std::unique_ptr<Theme> theme_;
  std::unique_ptr<QQuickView> view_;
  bool ready_ = false;
};

TEST_F(ControlSetUiTest, PaintsInEachLook) {
  if (!ready_) return;
  struct Look {
    Theme::Mode mode;
    bool desktop_dark;
    const char* file_name;
  };
  const Look looks[] = {
      {Theme::Mode::Light, false, "control_set_light.png"},
      {Theme::Mode::Dark, false, "control_set_dark.png"},
  };
  // The standard controls are Material's, in the theme's brightness and colours.
  EXPECT_EQ(QQuickStyle::name(), "Material");
  QObject* root = view_->rootObject();
  for (const Look& look : looks) {
    scheme_.SetDark(look.desktop_dark);
    theme_->setMode(look.mode);
    ShootAndProbe(look.file_name, ProbesForTheLookInForce());
    EXPECT_EQ(root->property("materialDark").toBool(), theme_->dark()) << look.file_name;
    EXPECT_EQ(root->property("materialAccent").value<QColor>(), theme_->accent()) << look.file_name;
    EXPECT_EQ(root->property("materialForeground").value<QColor>(), theme_->text())
        << look.file_name;
  }
  // The desktop's dark look under the system mode is the dark look.
  theme_->setMode(Theme::Mode::System);
  scheme_.SetDark(true);
  ASSERT_TRUE(theme_->dark());
  const QImage image = view_->grabWindow();
  const QRectF tip = SceneRect("tipAnchor");
  EXPECT_TRUE(
      Near(image.pixelColor(static_cast<int>(tip.left() + 4), static_cast<int>(tip.center().y())),
           QColor::fromRgba(0xFF101820)));
}

// Markup in a label is shown as it stands: the tags take room beside the words.
TEST_F(ControlSetUiTest, LabelsShowMarkupAsText) {
  if (!ready_) return;
  for (const auto& [shown, words] :
       {std::pair{"serviceTextButton", "wordsButton"}, std::pair{"serviceTextChip", "wordsChip"}}) {
    EXPECT_GT(SceneRect(shown).width(), SceneRect(words).width() + 20) << shown;
  }
}

}  // namespace
}  // namespace kivovpn::app::ui
