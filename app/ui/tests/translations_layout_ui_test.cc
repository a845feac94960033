// Every translated language on the shell and the three pages that exist, wide (1080×720) and
// small (800×600): a translation that clips or overlaps fails. Each right-to-left language also
// leaves one shot of the connection page, wide, with its sidebar on the right, and its start
// edges are compared with French's. The languages are dealt into a fixed number of groups, one
// case each, so that CTest runs the groups side by side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

INSTANTIATE_TEST_SUITE_P(Group, TranslationsLayout, ::testing::Range(0, kGroupCount),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param);
                         });

}  // namespace
}  // namespace kivovpn::app::testing
