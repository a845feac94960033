#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "app/ui/bench/frame_bench_scenario.h"
#include "tools/account-service/account_state.h"

namespace kivovpn::app::bench {
namespace {

constexpr int kLocations = 500;
// All but every fiftieth are "Serveur …": the search lists nearly all of them.
constexpr char kQuery[] = "serveur";
// Pixels per frame: a steady scroll of about 2,400 pixels a second at 60 frames a second.
constexpr double kStep = 40;

const char* const kCountries[] = {"FR", "DE", "CH", "US", "GB", "NL", "SE", "JP", "BR", "XX1"};

testing::UiSceneOptions Options() {
  testing::UiSceneOptions options;
  options.signed_in = true;
  // The page shows at once: the search is typed into the page, not into its fade.
  options.reduced_motion = true;
  options.accounts = AddBenchLocations;
  return options;
}

// Where one step scrolls the list to; none at its end. A step that would not move the list is
// never sent: it causes no frame, and the meter would count the wait for an unrelated one (the
// search field's cursor blinking) as its cost.
std::optional<double> NextStep(const QQuickItem& list, double direction) {
  const double top = list.property("originY").toDouble();
  const double bottom = top + list.property("contentHeight").toDouble() - list.height();
  const double now = list.property("contentY").toDouble();
  const double next = std::clamp(now + direction * kStep, top, std::max(top, bottom));
  if (next == now) return std::nullopt;
  return next;
}

bool Run(testing::UiScene& scene, testing::FrameCostMeter& meter, int rounds) {
  if (scene.controller().selected_section() != AppSection::kLocations) {
    // The search field takes the keyboard only in the window that has it.
    scene.window().requestActivate();
    if (!scene.WaitUntil([&] { return QGuiApplication::focusWindow() == &scene.window(); })) {
      std::fprintf(stderr, "the window did not take the keyboard\n");
      return false;
    }
    scene.controller().SelectSection(AppSection::kLocations);
    if (!scene.WaitUntil([&] {
          // The page is made over several turns before it shows.
          QQuickItem* list =
              scene.FindAll("locationList").size() == 1 ? scene.FindItem("locationList") : nullptr;
          return list != nullptr && list->isVisible() && list->property("count").toInt() > 0;
        })) {
      std::fprintf(stderr, "the locations page did not list\n");
      return false;
    }
    if (const ::testing::AssertionResult typed =
            scene.Type("location-search", QString::fromLatin1(kQuery));
        !typed) {
      std::fprintf(stderr, "the search field did not take the search: %s\n", typed.message());
      return false;
    }
  }
  QQuickItem* list = scene.FindItem("locationList");
  if (list == nullptr || list->property("count").toInt() < kLocations * 9 / 10) {
    std::fprintf(stderr, "the search did not list nearly every location\n");
    return false;
  }
  for (int round = 1; round <= rounds; ++round) {
    for (const double direction : {1.0, -1.0}) {
      while (const std::optional<double> next = NextStep(*list, direction)) {
        if (!meter.Drive([&] { list->setProperty("contentY", *next); },
                         std::chrono::milliseconds(20))) {
          std::fprintf(stderr, "round %d: the list did not settle\n", round);
          return false;
        }
      }
    }
  }
  return true;
}

}  // namespace

void AddBenchLocations(account_service::AccountState& state) {
  for (int i = 0; i < kLocations; ++i) {
    const std::string number = std::to_string(1000 + i);
    const std::string city = "Ville " + std::to_string(i / 4);
    const std::string name = (i % 50 == 49 ? "Relais " : "Serveur ") + number;
    state.AddLocation({"loc-" + number, city, kCountries[i % 10], name});
  }
}

FrameBenchScenario LocationsScrollScenario() {
  return {"locations",
          "500 locations, a search listing nearly all, scrolled end to end at a steady speed",
          Options, Run};
}

}  // namespace kivovpn::app::bench
