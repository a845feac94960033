// The diagnostic page on the real controller, the local account service and scripted ends of the
// desktop client's report store and native diagnostics: the page before a run, a complete run with
// its checks and its report's delivery (refused once, then received), the button, progress and
// notice agreeing through a run, the age of the checks counting on, the one report id shown, the
// local export as plain text, the dialog form from the sign-in dialog and what it says after a
// sign-out, and the shots through the layout audit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QString>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/diagnostics/bridge/diagnostics_bridge.h"
#include "app/diagnostics/queue/diagnostics_store.h"
#include "app/diagnostics/runs/diagnostic_views.h"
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
constexpr char kSent[] = "Diagnostic complet transmis à l’assistance.";

// Every diagnostic id in the visible texts inside `within`.
std::set<std::string> IdsShownIn(QQuickItem* within) {
  static const std::regex kId("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::set<std::string> ids;
  if (within == nullptr || !within->isVisible()) return ids;
  const QVariant text = within->property("text");
  if (text.typeId() == QMetaType::QString) {
    const std::string shown = text.toString().toStdString();
    for (auto it = std::sregex_iterator(shown.begin(), shown.end(), kId);
         it != std::sregex_iterator(); ++it) {
      ids.insert(it->str());
    }
  }
  for (QQuickItem* child : within->childItems()) ids.merge(IdsShownIn(child));
  return ids;
}

// A native snapshot whose checks carry the age the broker gives them, a skipped one included.
TypedValue AgedSnapshot() {
  const auto check = [](const char* id, const char* result) {
    return TypedValue(TypedValueMap{{std::string("id"), std::string(id)},
                                    {std::string("result"), std::string(result)},
                                    {std::string("age_ms"), int64_t{1500}}});
  };
  return TypedValue(TypedValueMap{
      {std::string("runtime"), TypedValueMap{{std::string("presence"), std::string("present")},
                                             {std::string("cleanup_eligible"), false},
                                             {std::string("protocol"), std::string("wireguard")}}},
      {std::string("checks"),
       TypedValueList{check("handshake", "failed"), check("kill_switch", "passed"),
                      check("dns", "skipped")}}});
}

// Runs the complete diagnostic from its button until its report is received.
::testing::AssertionResult RunToReceivedReport(UiScene& scene) {
  if (auto clicked = scene.Click("diagnosticRunButton"); !clicked) return clicked;
  if (!scene.WaitUntil([&] {
        return !scene.controller().completeDiagnosticRunningValue() &&
               scene.controller().diagnosticNoticeText() == QString::fromUtf8(kSent);
      })) {
    return ::testing::AssertionFailure()
           << "no received report: " << scene.controller().diagnosticNoticeText().toStdString();
  }
  Settle(scene);
  return ::testing::AssertionSuccess();
}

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

// At every change through a complete run the button, the progress bar and the outcome agree: the
// running label with the progress and nothing of an outcome, then at the end the button again with
// the run's notice and document. The running label is never left and taken up again.
TEST(DiagnosticsPage, TheButtonProgressAndNoticeAgreeThroughACompleteRun) {
  DiagnosticsScene diagnostics({.height = 1400, .component = PageAlone()});
  UiScene& scene = *diagnostics.scene;
  ASSERT_TRUE(scene.ready());
  struct Sample {
    bool running;
    bool progress;
    bool notice;
    bool document;
  };
  std::vector<Sample> samples;
  const QMetaObject::Connection following =
      QObject::connect(&scene.controller(), &AppController::diagnosticsChanged, [&] {
        samples.push_back({Text(scene, "diagnosticRunButton") == "Diagnostic en cours…",
                           scene.Shows("diagnosticProgress"), scene.Shows("diagnosticNotice"),
                           scene.Shows("diagnosticCompleteDocument")});
      });
  ASSERT_TRUE(RunToReceivedReport(scene));
  QObject::disconnect(following);

  ASSERT_FALSE(samples.empty());
  int runs = 0;
  bool was_running = false;
  for (size_t i = 0; i < samples.size(); ++i) {
    const Sample& sample = samples[i];
    EXPECT_EQ(sample.progress, sample.running) << i;
    if (sample.running) {
      EXPECT_FALSE(sample.notice) << i;
      EXPECT_FALSE(sample.document) << i;
    }
    if (sample.running && !was_running) ++runs;
    was_running = sample.running;
  }
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(samples.back().running);
  EXPECT_EQ(Text(scene, "diagnosticRunButton"), "Diagnostic");
  EXPECT_FALSE(scene.Shows("diagnosticProgress"));
  EXPECT_EQ(Message(scene, "diagnosticNotice"), kSent);
  EXPECT_TRUE(scene.Shows("diagnosticCompleteDocument"));
}

// The age beside a check's badge counts on with the controller's clock, from the age the broker
// measured; a check that was not run shows none. In French and in Japanese.
TEST(DiagnosticsPage, TheAgeOfACheckCountsOnOnlyForChecksThatRan) {
  const struct {
    AppLanguage language;
    std::string age;
  } kCases[] = {{AppLanguage::kFrench, "Ancienneté de la mesure : "},
                {AppLanguage::kJapanese, "測定からの経過時間 : "}};
  for (const auto& c : kCases) {
    DiagnosticsScene diagnostics(
        {.height = 1400, .language = c.language, .component = PageAlone()});
    UiScene& scene = *diagnostics.scene;
    ASSERT_TRUE(scene.ready()) << c.age;
    diagnostics.ends->native.Script("collectSnapshot", ScriptedAnswer::Value(AgedSnapshot()));
    ASSERT_TRUE(RunToReceivedReport(scene)) << c.age;
    ASSERT_TRUE(scene.Click("diagnostic-checks-passed-header")) << c.age;
    ASSERT_TRUE(scene.Click("diagnostic-checks-skipped-header")) << c.age;
    Settle(scene);

    const auto ages = [&](const char* check) {
      return TextsIn(scene.FindItem(check), "diagnosticCheckAge");
    };
    // Measured 1.5 s before the broker answered, no time passed since.
    EXPECT_THAT(ages("diagnostic-check-handshake"), ::testing::ElementsAre(c.age + "2 s"));
    EXPECT_THAT(ages("diagnostic-check-kill_switch"), ::testing::ElementsAre(c.age + "2 s"));
    EXPECT_THAT(ages("diagnostic-check-api_reachability"), ::testing::ElementsAre(c.age + "0 s"));
    EXPECT_THAT(ages("diagnostic-check-dns"), IsEmpty()) << "not run";
    EXPECT_THAT(ages("diagnostic-check-connectivity"), IsEmpty()) << "not run";

    // Time passes: every age that shows counts on.
    scene.rig().timers.Advance(std::chrono::seconds(5));
    EXPECT_TRUE(scene.WaitUntil([&] {
      return ages("diagnostic-check-handshake") == std::vector<std::string>{c.age + "7 s"};
    })) << c.age;
    EXPECT_THAT(ages("diagnostic-check-api_reachability"), ::testing::ElementsAre(c.age + "5 s"));
    EXPECT_THAT(ages("diagnostic-check-dns"), IsEmpty());
    scene.rig().timers.Advance(std::chrono::minutes(2));
    EXPECT_TRUE(scene.WaitUntil([&] {
      return ages("diagnostic-check-kill_switch") == std::vector<std::string>{c.age + "127 s"};
    })) << c.age;
  }
}

// A received complete diagnostic shows one report id: the service's, on the line that says the
// server received the report; the document names none of its own. In French and in Arabic.
TEST(DiagnosticsPage, OneReportIdIsShownWhereItIsSaidReceived) {
  const struct {
    AppLanguage language;
    std::string received;
  } kCases[] = {{AppLanguage::kFrench, kReceived}, {AppLanguage::kArabic, "استلم الخادم التقرير."}};
  for (const auto& c : kCases) {
    DiagnosticsScene diagnostics(
        {.height = 1400, .language = c.language, .component = PageAlone()});
    UiScene& scene = *diagnostics.scene;
    ASSERT_TRUE(scene.ready()) << c.received;
    ASSERT_TRUE(RunToReceivedReport(scene)) << c.received;
    ASSERT_TRUE(scene.Click("diagnosticCompleteDocumentHeader")) << c.received;
    ASSERT_TRUE(scene.WaitUntil([&] { return scene.Shows("diagnosticLocalExport"); }));
    Settle(scene);

    const std::vector<DiagnosticReceipt>& receipts = scene.controller().diagnostics().receipts();
    ASSERT_EQ(receipts.size(), 1u) << c.received;
    EXPECT_THAT(IdsShownIn(scene.item()), ::testing::ElementsAre(receipts[0].report_id))
        << c.received;
    EXPECT_EQ(Text(scene, "diagnosticDeliveryStatus"), c.received);
    EXPECT_EQ(Text(scene, "diagnosticDeliveryReportId"), receipts[0].report_id);
    const std::string document = Text(scene, "diagnosticLocalExport");
    EXPECT_EQ(document.find(receipts[0].client_report_id), std::string::npos);
    EXPECT_NE(document.find("\"report_type\": \"full\""), std::string::npos) << document;
  }
}

// The local export opens under its section as read-only plain text, left to right, the
// controller's as the document shows it.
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
  EXPECT_EQ(shown,
            DiagnosticDocumentText(scene.controller().diagnosticLocalExportText().toStdString()));
  EXPECT_NE(shown.find("\"checks\""), std::string::npos);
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

// After a sign-out the sign-in dialog's "Diagnostic local" tells of no report: the account's
// complete diagnostic went with the session, and the dialog says nothing of its delivery.
TEST(DiagnosticsPage, AfterASignOutTheLocalDiagnosticTellsOfNoReport) {
  DiagnosticsScene diagnostics({.width = 1100, .height = 900});
  UiScene& scene = *diagnostics.scene;
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(scene.Click("navHelp"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.Shows("diagnosticRunButton"); }));
  ASSERT_TRUE(RunToReceivedReport(scene));
  EXPECT_EQ(Message(scene, "diagnosticNotice"), kSent);

  ASSERT_TRUE(scene.Click("sidebarAccountBlock"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.Shows("accountSignOut"); }));
  ASSERT_TRUE(scene.Click("accountSignOut"));
  ASSERT_TRUE(scene.WaitUntil([&] {
    return !scene.controller().profile().has_value() && scene.Shows("diagnosticsLink") &&
           Enabled(scene, "diagnosticsLink");
  }));
  // Clicked again until it opens: the account dialog may still be going from over the link.
  ASSERT_TRUE(scene.WaitUntil([&] {
    if (scene.Shows("diagnosticsBody")) return true;
    (void)scene.Click("diagnosticsLink");
    return false;
  }));
  Settle(scene);

  // Only the dialog's panel is named here: the page's own may still be behind it.
  QQuickItem* body = scene.FindItem("diagnosticsBody");
  ASSERT_NE(body, nullptr);
  const auto shown = [&](const char* name) {
    std::vector<QQuickItem*> found;
    std::vector<QQuickItem*> open = {body};
    while (!open.empty()) {
      QQuickItem* item = open.back();
      open.pop_back();
      if (!item->isVisible()) continue;
      if (item->objectName() == name) found.push_back(item);
      for (QQuickItem* child : item->childItems()) open.push_back(child);
    }
    return found.size();
  };
  EXPECT_EQ(shown("diagnosticIntro"), 1u);
  EXPECT_EQ(shown("diagnosticNotice"), 0u);
  EXPECT_EQ(shown("diagnosticCompleteDocument"), 0u);
  EXPECT_EQ(shown("diagnosticResults"), 0u);
  EXPECT_EQ(shown("diagnosticDeliveries"), 0u);
  EXPECT_TRUE(scene.controller().diagnosticNoticeText().isEmpty());
  EXPECT_NE(scene.controller().diagnosticLocalExportText().toStdString().find("not_collected"),
            std::string::npos);
  EXPECT_THAT(IdsShownIn(body), IsEmpty());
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
