// The diagnostic page on the real controller, the local account service and scripted ends of the
// desktop client's report store and native diagnostics: the page before a run, a complete run with
// its checks and its report's delivery (refused once, then received), the local export as plain
// text, the dialog form from the sign-in dialog, and the shots through the layout audit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QString>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/diagnostics/bridge/diagnostics_bridge.h"
#include "app/diagnostics/queue/diagnostics_store.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/ui/testing/diagnostics_desktop.h"
#include "app/ui/testing/every_look.h"
#include "app/ui/testing/layout_audit.h"
#include "app/ui/testing/ui_scene.h"
#include "tools/account-service/account_state.h"

namespace kivovpn::app::testing {
namespace {

using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;
using ::testing::IsEmpty;

QUrl PageAlone() {
  return QUrl::fromLocalFile(QStringLiteral(KIVOVPN_DIAGNOSTICS_FIXTURES "/Page.qml"));
}

// A scene with those ends, there before its sign-in binds the report queue; they go before the
// scene.
struct DiagnosticsScene {
  explicit DiagnosticsScene(UiSceneOptions options) {
    options.signed_in = true;
    options.reduced_motion = true;
    options.channel_ends = [this](ControllerTestRig& rig) { ends.emplace(rig.pair); };
    scene = std::make_unique<UiScene>(std::move(options));
  }
  ~DiagnosticsScene() { ends.reset(); }

  std::optional<DiagnosticsDesktop> ends;
  std::unique_ptr<UiScene> scene;
};

bool Enabled(UiScene& scene, std::string_view name) { return scene.Read(name, "enabled").toBool(); }

std::string Text(UiScene& scene, std::string_view name) {
  return scene.Read(name, "text").toString().toStdString();
}

// A notice's text, as the catalogue's source.
std::string Message(UiScene& scene, std::string_view name) {
  return scene.Read(name, "message").toString().toStdString();
}

// The texts of the visible items so named inside `within`.
std::vector<std::string> TextsIn(QQuickItem* within, const QString& name) {
  std::vector<std::string> texts;
  if (within == nullptr) return texts;
  for (QQuickItem* child : within->childItems()) {
    if (!child->isVisible()) continue;
    if (child->objectName() == name)
      texts.push_back(child->property("text").toString().toStdString());
    for (std::string& text : TextsIn(child, name)) texts.push_back(std::move(text));
  }
  return texts;
}

// The page settles its columns at the next polish.
void Settle(UiScene& scene) {
  scene.WaitUntil([] { return false; }, std::chrono::milliseconds(80));
}

constexpr char kReceived[] = "Rapport reçu par le serveur.";

// Runs the complete diagnostic from its button; the delivery is refused once with a 503.
::testing::AssertionResult RunToPendingDelivery(UiScene& scene) {
  scene.service().service().Faults().Add("POST", "/v1/diagnostics",
                                         {.status = 503, .instead_of_operation = true});
  if (auto clicked = scene.Click("diagnosticRunButton"); !clicked) return clicked;
  if (!scene.WaitUntil([&] {
        return !scene.controller().completeDiagnosticRunningValue() &&
               scene.Shows("diagnosticDeliveryError") && scene.Shows("diagnosticDeliveryRetry");
      })) {
    return ::testing::AssertionFailure() << "no refused delivery";
  }
  Settle(scene);
  return ::testing::AssertionSuccess();
}

TEST(DiagnosticsPage, BeforeARunOnlyTheSurface) {
  DiagnosticsScene diagnostics({.component = PageAlone()});
  UiScene& scene = *diagnostics.scene;
  ASSERT_TRUE(scene.ready());
  EXPECT_TRUE(scene.Shows("diagnosticIntro"));
  EXPECT_TRUE(Enabled(scene, "diagnosticRunButton"));
  EXPECT_EQ(Text(scene, "diagnosticRunButton"), "Diagnostic");
  for (const char* hidden :
       {"diagnosticProgress", "diagnosticNotice", "diagnosticCompleteDocument", "diagnosticResults",
        "diagnosticDeliveryError", "diagnosticDeliveries"}) {
    EXPECT_FALSE(scene.Shows(hidden)) << hidden;
  }
}

TEST(DiagnosticsPage, ACompleteRunShowsItsChecksAndFollowsItsReport) {
  DiagnosticsScene diagnostics({.height = 1400, .component = PageAlone()});
  UiScene& scene = *diagnostics.scene;
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(RunToPendingDelivery(scene));

  // The broker was away: its three checks are unknown, each in its own tile with its hint.
  EXPECT_TRUE(scene.Shows("diagnosticResults"));
  QQuickItem* engine = scene.FindItem("diagnostic-check-service_availability");
  ASSERT_NE(engine, nullptr);
  EXPECT_THAT(TextsIn(engine, "diagnosticCheckLabel"), ::testing::ElementsAre("Moteur VPN"));
  EXPECT_THAT(TextsIn(engine, "diagnosticCheckGuidance"),
              ::testing::ElementsAre("Cette mesure est indisponible. Relancez le diagnostic. Si "
                                     "elle reste indéterminée, contactez l’assistance."));
  EXPECT_THAT(TextsIn(engine, "diagnosticCheckCode"),
              ::testing::ElementsAre("Code d’erreur : broker_unavailable"));
  QQuickItem* kill_switch = scene.FindItem("diagnostic-check-kill_switch");
  ASSERT_NE(kill_switch, nullptr);
  EXPECT_THAT(TextsIn(kill_switch, "diagnosticCheckGuidance"),
              ::testing::ElementsAre("Cette protection n’est pas confirmée. Ne supposez pas que le "
                                     "trafic est bloqué. Vérifiez les réglages et contactez "
                                     "l’assistance si le problème persiste."));
  EXPECT_THAT(TextsIn(kill_switch, "diagnosticCheckCode"),
              ::testing::ElementsAre("Code d’erreur : unknown_error"));
  // The service answered: the API check sits in the closed group of passed checks.
  EXPECT_FALSE(scene.Shows("diagnostic-check-api_reachability"));
  ASSERT_TRUE(scene.Shows("diagnostic-checks-passed"));
  ASSERT_TRUE(scene.Click("diagnostic-checks-passed-header"));
  EXPECT_TRUE(scene.WaitUntil([&] { return scene.Shows("diagnostic-check-api_reachability"); }));
  // Nothing to repair without a runtime found.
  EXPECT_FALSE(scene.Shows("diagnosticRepairButton"));

  // The report is kept; its delivery was refused with the service's status.
  EXPECT_TRUE(scene.Shows("diagnosticNotice"));
  EXPECT_EQ(Text(scene, "diagnosticDeliveryHttp"), "HTTP : 503");
  EXPECT_TRUE(scene.Shows("diagnosticDeliveryCode"));
  EXPECT_TRUE(scene.Shows("diagnosticDeliveryCancel"));
  EXPECT_EQ(Text(scene, "diagnosticDeliveryStatus"), "Rapport en attente d’envoi.");

  // Retried, it is received: no buttons.
  ASSERT_TRUE(scene.ScrollTo("diagnosticDeliveryRetry"));
  ASSERT_TRUE(scene.Click("diagnosticDeliveryRetry"));
  // The retry still waits for the report's next attempt, 30 to 38 s after the refusal.
  scene.rig().timers.Advance(std::chrono::seconds(40));
  ASSERT_TRUE(
      scene.WaitUntil([&] { return Text(scene, "diagnosticDeliveryStatus") == kReceived; }));
  EXPECT_FALSE(scene.Shows("diagnosticDeliveryRetry"));
  EXPECT_FALSE(scene.Shows("diagnosticDeliveryCancel"));
  EXPECT_FALSE(scene.Shows("diagnosticDeliveryError"));
  EXPECT_TRUE(scene.WaitUntil([&] {
    return Message(scene, "diagnosticNotice") == "Diagnostic complet transmis à l’assistance.";
  }));
}

// The local export opens under its section as read-only plain text, left to right, exactly the
// controller's.
TEST(DiagnosticsPage, TheLocalExportIsSelectablePlainText) {
  DiagnosticsScene diagnostics({.language = AppLanguage::kArabic, .component = PageAlone()});
  UiScene& scene = *diagnostics.scene;
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(RunToPendingDelivery(scene));
  EXPECT_FALSE(scene.Shows("diagnosticLocalExport"));
  ASSERT_TRUE(scene.Click("diagnosticCompleteDocumentHeader"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.Shows("diagnosticLocalExport"); }));
  EXPECT_EQ(scene.Read("diagnosticLocalExport", "textFormat").toInt(), 0);  // plain text
  EXPECT_TRUE(scene.Read("diagnosticLocalExport", "readOnly").toBool());
  EXPECT_TRUE(scene.Read("diagnosticLocalExport", "selectByMouse").toBool());
  EXPECT_EQ(scene.Read("diagnosticLocalExport", "effectiveHorizontalAlignment").toInt(),
            static_cast<int>(Qt::AlignLeft));
  const std::string shown = Text(scene, "diagnosticLocalExport");
  EXPECT_EQ(shown, scene.controller().diagnosticLocalExportText().toStdString());
  EXPECT_NE(shown.find("\"report_id\""), std::string::npos);
}

// "Diagnostic local" in the sign-in dialog opens the panel as a dialog, 720 wide.
TEST(DiagnosticsPage, TheSignInDialogOpensTheDialogForm) {
  UiScene scene({.width = 1100, .height = 800, .reduced_motion = true});
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.Shows("diagnosticsLink"); }));
  ASSERT_TRUE(scene.Click("diagnosticsLink"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.Shows("diagnosticsPanel"); }));
  Settle(scene);
  EXPECT_EQ(scene.Read("diagnosticsPanel", "width").toDouble(), 720);
  // Signed out the surface is there; the run is for the page's controller to refuse or not.
  EXPECT_TRUE(scene.Shows("diagnosticIntro"));
  EXPECT_THAT(LayoutAudit().Faults(scene.window()), IsEmpty());
  ASSERT_TRUE(scene.Click("diagnosticsClose"));
  EXPECT_TRUE(scene.WaitUntil([&] { return scene.FindAll("diagnosticsPanel").empty(); }));
}

// Before a run, after a mixed run with its deliveries, and the dialog form, in every look.
TEST(DiagnosticsPage, ShotsAreCleanInEveryLook) {
  for (const UiLook& c : kEveryLook) {
    const QString look = QString::fromLatin1(c.name);
    {
      DiagnosticsScene diagnostics({.width = 1000,
                                    .height = 1400,
                                    .language = c.language,
                                    .theme = c.theme,
                                    .component = PageAlone()});
      UiScene& scene = *diagnostics.scene;
      ASSERT_TRUE(scene.ready()) << c.name;
      Settle(scene);
      EXPECT_THAT(LayoutAudit().Faults(scene.window()), IsEmpty()) << c.name << " before";
      scene.Shoot(QStringLiteral("kivovpn_diagnostics_before_%1.png").arg(look));
      ASSERT_TRUE(RunToPendingDelivery(scene)) << c.name;
      ASSERT_TRUE(scene.Click("diagnostic-checks-passed-header"));
      Settle(scene);
      EXPECT_THAT(LayoutAudit().Faults(scene.window()), IsEmpty()) << c.name << " result";
      scene.Shoot(QStringLiteral("kivovpn_diagnostics_result_%1.png").arg(look));
    }
    UiScene scene({.width = 1000,
                   .height = 800,
                   .language = c.language,
                   .theme = c.theme,
                   .reduced_motion = true});
    ASSERT_TRUE(scene.ready()) << c.name;
    ASSERT_TRUE(scene.WaitUntil([&] { return scene.Shows("diagnosticsLink"); })) << c.name;
    ASSERT_TRUE(scene.Click("diagnosticsLink"));
    ASSERT_TRUE(scene.WaitUntil([&] { return scene.Shows("diagnosticsPanel"); }));
    Settle(scene);
    EXPECT_THAT(LayoutAudit().Faults(scene.window()), IsEmpty()) << c.name << " dialog";
    scene.Shoot(QStringLiteral("kivovpn_diagnostics_dialog_%1.png").arg(look));
  }
}

}  // namespace
}  // namespace kivovpn::app::testing
