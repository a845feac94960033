// Every translated language on the shell and the three pages that exist, wide (1080×720) and
// small (800×600): a translation that clips or overlaps fails. Each right-to-left language also
// leaves one shot of the connection page, wide, with its sidebar on the right, and its start
// edges are compared with French's. Then, as a new user would, each language is chosen in the
// settings page's language field: the window and the tray menu relabel, with no French left but
// the names that are never translated. The languages are dealt into a fixed number of groups, one
// case each, so that CTest runs the groups side by side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/core/tray/tray_bridge.h"
#include "app/core/tray/tray_controller.h"
#include "app/core/tray/tray_menu_model.h"
#include "app/runtime/testing/scripted_channel_end.h"
#include "app/texts/app_strings.h"
#include "app/ui/testing/layout_audit.h"
#include "app/ui/testing/ui_scene.h"
#include "tools/account-service/account_state.h"

namespace kivovpn::app::testing {
namespace {

using namespace std::chrono_literals;

struct Size {
  int width;
  int height;
  const char* name;
};
constexpr Size kSizes[] = {{1080, 720, "wide"}, {800, 600, "small"}};

// The languages with a catalogue of their own besides French and English, which other tests
// cover in every look.
std::vector<AppLanguage> TranslatedLanguages() {
  std::vector<AppLanguage> languages;
  for (const auto& entry : std::filesystem::directory_iterator(KIVOVPN_CATALOGUE_FOLDER)) {
    const std::string code = entry.path().stem().string();
    if (code == "fr" || code == "en") continue;
    const AppLanguage language = FromStorage(code);
    if (language != AppLanguage::kSystem) languages.push_back(language);
  }
  std::sort(languages.begin(), languages.end());
  return languages;
}

UiSceneOptions Options(AppLanguage language, const Size& size) {
  UiSceneOptions options;
  options.width = size.width;
  options.height = size.height;
  options.language = language;
  options.signed_in = true;
  options.reduced_motion = true;
  options.accounts = [](account_service::AccountState& state) {
    state.AddLocation({"par-1", "Paris", "FR", "Paris 1"});
    state.AddLocation({"fra-1", "Frankfurt", "DE", "Frankfurt 1"});
    state.AddLocation({"nyc-1", "New York", "US", "New York 1"});
    state.AddLocation({"lon-1", "London", "GB", "London 1"});
    state.AddDevice(UiScene::kSignedInEmail,
                    {.id = "dev-2", .name = "Bureau", .location_id = "par-1"});
    state.AddDevice(UiScene::kSignedInEmail,
                    {.id = "dev-3", .name = std::nullopt, .location_id = "fra-1"});
  };
  return options;
}

void Settle(const UiScene& scene, std::chrono::milliseconds time = 200ms) {
  scene.WaitUntil([] { return false; }, time);
}

bool Visible(const UiScene& scene, std::string_view name) {
  return scene.FindAll(name).size() == 1 && scene.Read(name, "visible").toBool();
}

// The page of `section` shown, its content loaded and laid out.
bool Show(UiScene& scene, AppSection section) {
  scene.controller().SelectSection(section);
  bool shown = false;
  switch (section) {
    case AppSection::kConnection:
      shown = scene.WaitUntil(
          [&] { return Visible(scene, "connection-title") && Visible(scene, "country-flag-FR"); });
      break;
    case AppSection::kLocations:
      shown = scene.WaitUntil([&] {
        QObject* list =
            scene.FindAll("locationList").size() == 1 ? scene.Find("locationList") : nullptr;
        auto* rows =
            list ? qobject_cast<QAbstractItemModel*>(list->property("model").value<QObject*>())
                 : nullptr;
        if (rows == nullptr || rows->rowCount() == 0) return false;
        QMetaObject::invokeMethod(list, "forceLayout");
        return true;
      });
      break;
    case AppSection::kDevices:
      shown = scene.WaitUntil([&] { return Visible(scene, "device-list"); });
      break;
    default:
      break;
  }
  Settle(scene);
  return shown;
}

// Enough groups that the longest stays short beside the rest of the run; dealt in turn, so
// that a new catalogue joins a group without renaming any case.
constexpr int kGroupCount = 12;

// The languages of `group`: every kGroupCount-th of the sorted list.
std::vector<AppLanguage> GroupLanguages(int group) {
  const std::vector<AppLanguage> all = TranslatedLanguages();
  std::vector<AppLanguage> languages;
  for (size_t i = static_cast<size_t>(group); i < all.size(); i += kGroupCount) {
    languages.push_back(all[i]);
  }
  return languages;
}

class TranslationsLayout : public ::testing::TestWithParam<int> {};

TEST_P(TranslationsLayout, EachLanguageFitsTheShellAndPages) {
  const std::vector<AppLanguage> languages = GroupLanguages(GetParam());
  ASSERT_FALSE(languages.empty()) << "no catalogue in group " << GetParam();
  std::unique_ptr<UiScene> french;
  for (AppLanguage language : languages) {
    const std::string code(StorageValue(language));
    for (const Size& size : kSizes) {
      UiScene scene(Options(language, size));
      ASSERT_TRUE(scene.ready()) << code;
      for (AppSection section :
           {AppSection::kConnection, AppSection::kLocations, AppSection::kDevices}) {
        ASSERT_TRUE(Show(scene, section))
            << code << " " << size.name << " section " << static_cast<int>(section);
        if (section == AppSection::kConnection) {
          // The window speaks the language, not French's fallback.
          EXPECT_NE(scene.Read("pageTitle", "text").toString(), QStringLiteral("Connexion VPN"))
              << code;
        }
        const std::vector<std::string> faults = scene.SettledLayoutFaults();
        EXPECT_THAT(faults, ::testing::IsEmpty())
            << code << " " << size.name << " section " << static_cast<int>(section);
      }
      if (!IsRightToLeft(language) || size.width != kSizes[0].width) continue;
      ASSERT_TRUE(Show(scene, AppSection::kConnection));
      if (!french) {
        french = std::make_unique<UiScene>(Options(AppLanguage::kFrench, size));
        ASSERT_TRUE(french->ready());
        ASSERT_TRUE(Show(*french, AppSection::kConnection));
      }
      EXPECT_THAT(LayoutAudit::MirroringFaults(french->window(), scene.window(),
                                               {"sidebar", "pageTitle", "connection-title"}),
                  ::testing::IsEmpty())
          << code;
      scene.Shoot(
          QStringLiteral("kivovpn_connection_rtl_%1.png").arg(QString::fromStdString(code)));
    }
  }
}

// The French source texts that `language` translates to something else: one of them on screen is
// French left over. Names never translated (KivoVPN, Windows, ...) read alike and stay out.
QSet<QString> FrenchLeftOvers(AppLanguage language) {
  QFile file(QStringLiteral(KIVOVPN_CATALOGUE_FOLDER "/fr.json"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  const AppStrings strings = AppStrings::ForLanguage(language);
  QSet<QString> french;
  for (const QString& key : QJsonDocument::fromJson(file.readAll()).object().keys()) {
    if (key.startsWith(u'@')) continue;  // country rows: their names are checked elsewhere
    if (strings.Text(key.toStdString()) != key) french.insert(key);
  }
  return french;
}

// The texts of every visible item of the window that shows one, which are French sources.
std::vector<std::string> FrenchShown(QQuickWindow& window, const QSet<QString>& french) {
  std::vector<std::string> shown;
  std::vector<QQuickItem*> pending = {window.contentItem()};
  while (!pending.empty()) {
    QQuickItem* item = pending.back();
    pending.pop_back();
    if (!item->isVisible()) continue;
    const QVariant text = item->property("text");
    if (text.typeId() == QMetaType::QString && french.contains(text.toString())) {
      shown.push_back(text.toString().toStdString());
    }
    for (QQuickItem* child : item->childItems()) pending.push_back(child);
  }
  return shown;
}

// The labels of the tray's last menu, in order, a separator as "-".
std::vector<std::string> LastTrayMenu(const ScriptedChannelEnd& tray) {
  std::vector<std::string> labels;
  const auto menus = tray.ArgumentsOf("setContextMenu");
  if (menus.empty()) return labels;
  const codec::TypedValue* items = codec::Find(*menus.back().AsMap(), "items");
  if (items == nullptr || items->AsList() == nullptr) return labels;
  for (const codec::TypedValue& item : *items->AsList()) {
    const codec::TypedValue* label = codec::Find(*item.AsMap(), "label");
    labels.push_back(label && label->AsString() ? *label->AsString() : "-");
  }
  return labels;
}

std::vector<std::string> TrayMenuFor(AppController& controller, AppLanguage language) {
  std::vector<std::string> labels;
  for (const TrayMenuEntry& entry :
       TrayMenuEntries(TrayMenuStateOf(controller), AppStrings::ForLanguage(language))) {
    labels.push_back(entry.type == TrayMenuEntry::Type::kSeparator ? "-" : entry.label);
  }
  return labels;
}

TEST_P(TranslationsLayout, ChoosingEachLanguageInSettingsRelabelsTheWindowAndTheTray) {
  const std::vector<AppLanguage> languages = GroupLanguages(GetParam());
  ASSERT_FALSE(languages.empty()) << "no catalogue in group " << GetParam();
  UiScene scene(Options(AppLanguage::kFrench, kSizes[0]));
  ASSERT_TRUE(scene.ready());
  ScriptedChannelEnd tray_end(scene.rig().pair, kTrayChannel);
  for (const char* method : {"setIcon", "setToolTip", "setContextMenu", "popUpContextMenu"}) {
    tray_end.Script(method, ScriptedAnswer::Value(nullptr));
  }
  TrayController tray(
      scene.controller(), scene.rig().channels, [] {}, nullptr,
      [] { return QStringLiteral("fr-FR"); });
  RunTask(tray.Initialize());
  ASSERT_TRUE(tray.available());

  scene.controller().SelectSection(AppSection::kSettings);
  ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "settings-language"); }));
  QObject* field = scene.Find("settings-language");
  const QStringList offered = field->property("model").toStringList();
  // The walk reaches the page's texts: in French it finds what the first language translates.
  ASSERT_THAT(FrenchShown(scene.window(), FrenchLeftOvers(languages.front())),
              ::testing::Not(::testing::IsEmpty()));

  for (AppLanguage language : languages) {
    const QString code = QString::fromUtf8(StorageValue(language));
    const int index = static_cast<int>(offered.indexOf(code));
    ASSERT_GE(index, 0) << code.toStdString() << " is not offered";
    // What the field does when the user picks the entry in its list.
    QMetaObject::invokeMethod(field, "activated", Q_ARG(int, index));
    const std::vector<std::string> menu = TrayMenuFor(scene.controller(), language);
    const QString title = AppStrings::ForLanguage(language).Text("Réglages");
    ASSERT_TRUE(scene.WaitUntil([&] {
      return scene.controller().language() == language && LastTrayMenu(tray_end) == menu &&
             scene.FindAll("pageTitle").size() == 1 &&
             scene.Read("pageTitle", "text").toString() == title;
    })) << code.toStdString()
        << ": the settings page or the tray kept another language";
    Settle(scene);
    EXPECT_THAT(FrenchShown(scene.window(), FrenchLeftOvers(language)), ::testing::IsEmpty())
        << code.toStdString();
    EXPECT_EQ(scene.Read("settings-language", "currentIndex").toInt(), index) << code.toStdString();
    EXPECT_NE(menu, TrayMenuFor(scene.controller(), AppLanguage::kFrench)) << code.toStdString();
  }
  tray.Dispose();
}

INSTANTIATE_TEST_SUITE_P(Group, TranslationsLayout, ::testing::Range(0, kGroupCount),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param);
                         });

}  // namespace
}  // namespace kivovpn::app::testing
