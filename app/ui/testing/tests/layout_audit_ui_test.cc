// The layout audit on small fixtures in real windows: each fault found and named, a clean
// window passing, start edges compared between a French and an Arabic run, and the pixel probe.
#include "app/ui/testing/layout_audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ui/testing/ui_scene.h"

namespace kivovpn::app::testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

QUrl Fixture(const char* name) {
  return QUrl::fromLocalFile(QStringLiteral(KIVOVPN_UI_FIXTURES "/") + QString::fromLatin1(name));
}

TEST(LayoutAudit, NamesEachFault) {
  UiScene scene({.width = 400, .height = 300, .component = Fixture("AuditFaults.qml")});
  ASSERT_TRUE(scene.ready());
  const std::vector<std::string> faults = LayoutAudit().Faults(scene.window());
  struct Expected {
    const char* kind;
    const char* name;
  };
  const Expected expected[] = {
      {"wider than its box", "\"overflowing\""},
      {"overlapping", "\"overlapFirst\""},
      {"past the window's side", "\"pastSide\""},
      {"not plain text", "\"richText\""},
  };
  for (const Expected& e : expected) {
    EXPECT_THAT(faults, Contains(AllOf(HasSubstr(e.kind), HasSubstr(e.name)))) << e.name;
  }
  EXPECT_THAT(faults, SizeIs(std::size(expected))) << ::testing::PrintToString(faults);
  // Allowed by name, the overflowing text is no longer a fault.
  EXPECT_THAT(LayoutAudit({QStringLiteral("overflowing")}).Faults(scene.window()),
              SizeIs(std::size(expected) - 1));
}

TEST(LayoutAudit, PassesACleanWindowAndProbesItsColours) {
  UiScene scene({.width = 400, .height = 300, .component = Fixture("AuditClean.qml")});
  ASSERT_TRUE(scene.ready());
  EXPECT_THAT(LayoutAudit().Faults(scene.window()), IsEmpty());
  QQuickItem* swatch = scene.FindItem("swatch");
  ASSERT_NE(swatch, nullptr);
  const QImage shot = scene.Grab();
  EXPECT_EQ(LayoutAudit::ColourAt(shot, swatch->mapToScene(QPointF(20, 20))), QColor("#101820"));
  scene.Shoot(QStringLiteral("kivovpn_layout_audit_clean.png"));
}

TEST(LayoutAudit, ComparesStartEdgesWithTheFrenchRun) {
  // Signed in: the root then opens no sign-in dialog, which the program shows in one window only.
  const auto scenes = [](QUrl component) {
    return std::pair(
        std::make_unique<UiScene>(UiSceneOptions{.component = component, .signed_in = true}),
        std::make_unique<UiScene>(UiSceneOptions{
            .language = AppLanguage::kArabic, .component = component, .signed_in = true}));
  };
  {
    const auto [french, arabic] = scenes(Fixture("Mirrored.qml"));
    ASSERT_TRUE(french->ready() && arabic->ready());
    const std::vector<std::string> faults = LayoutAudit::MirroringFaults(
        french->window(), arabic->window(), {"anchoredStart", "placedStart", "missing"});
    EXPECT_THAT(faults, SizeIs(2)) << ::testing::PrintToString(faults);
    EXPECT_THAT(faults, Contains(HasSubstr("\"placedStart\" starts at 24")));
    EXPECT_THAT(faults, Contains(HasSubstr("\"missing\"")));
  }
  const auto [french, arabic] = scenes(QUrl());
  ASSERT_TRUE(french->ready() && arabic->ready());
  EXPECT_THAT(
      LayoutAudit::MirroringFaults(french->window(), arabic->window(), {"pageTitle", "sidebar"}),
      IsEmpty());
}

}  // namespace
}  // namespace kivovpn::app::testing
