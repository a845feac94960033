// The screens as the user meets them, for the `ui` tests: the real controller over scripted ends
// of every channel (a healthy desktop client) and the local account service over HTTPS, in a real
// window on the test's X server with a chosen size, language, theme, text scale, contrast and
// motion, showing the application's root or one given component. Items are found by object
// name and reached with real input events through the window; a control covered by another that
// takes the pointer there cannot be clicked.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/account/testing/local_service_client.h"
#include "app/core/tests/controller_test_rig.h"
#include "app/core/tests/healthy_desktop.h"
#include "app/ui/app_look.h"
#include "app/ui/root/app_root.h"
#include "app/ui/testing/layout_audit.h"
#include "app/ui/testing/scripted_url_launcher.h"

namespace kivovpn::app::testing {

struct UiSceneOptions {
  int width = 1100;
  int height = 760;
  AppLanguage language = AppLanguage::kFrench;
  ThemeMode theme = ThemeMode::kLight;
  double text_scale = 1;
  bool high_contrast = false;
  bool reduced_motion = false;
  // Empty: the application's root. Otherwise a QML file whose item fills the window; it gets the
  // controller as its property `controller` when it declares one.
  QUrl component = {};
  // Fills the account service before it starts (accounts, locations, faults).
  std::function<void(account_service::AccountState&)> accounts = {};
  // Signed in as kSignedInEmail (an account the scene adds) before start-up, which then finds the
  // saved session: the scene opens on a signed-in screen, with no sign-in gate (or, when start-up
  // could not check the saved session, with its verification pending).
  bool signed_in = false;
  // Faults the account service plays from after the scene's own sign-in, so start-up meets them
  // (a saved session whose check answers 503, ...).
  std::function<void(account_service::RouteFaults&)> faults = {};
  // Adds the test's own ends of channels the healthy desktop leaves out (the report store, ...)
  // before the scene's sign-in, which already calls them. The scene keeps it until it ends, and
  // lets it go first: what it captures may own those ends.
  std::function<void(ControllerTestRig&)> channel_ends = {};
  // Scripts the desktop client's ends before start-up (a store that cannot be read, ...).
  std::function<void(HealthyDesktop&, ControllerTestRig&)> desktop = {};
  // False: the scene is ready once its window shows, while start-up may still run (its calls to a
  // desktop end that `desktop` holds), so a test sees the screen before start-up ends. The test
  // then lets the held calls go before the scene ends.
  bool await_start_up = true;
};

class UiScene {
 public:
  // The host the browser sign-in's portal page names; a played browser finds the local service
  // under it.
  static constexpr char kPortalHost[] = "api.kivo.test";
  // The account of a scene opened signed in.
  static constexpr char kSignedInEmail[] = "grace@kivo.test";
  static constexpr char kSignedInPassword[] = "signed-in scene";

  // Opens the window and waits until it is exposed and (unless told not to) the controller
  // initialized; a failure to get there fails the test (see ready()).
  explicit UiScene(UiSceneOptions options = {});
  // Every QML warning seen fails the test here, unless taken before.
  ~UiScene();
  UiScene(const UiScene&) = delete;
  UiScene& operator=(const UiScene&) = delete;

  bool ready() const { return ready_; }
  AppController& controller() { return *rig_->controller; }
  ControllerTestRig& rig() { return *rig_; }
  HealthyDesktop& desktop() { return *desktop_; }
  ScriptedUrlLauncher& url_launcher() { return *launcher_; }
  LocalServiceForClient& service() { return service_; }
  ui::AppLook& look() { return *look_; }
  QQuickWindow& window() { return *window_; }
  // The root's host, which keeps the look on the controller's theme and language; it lays its
  // item only when the scene shows the root.
  AppRoot& root() { return *root_; }
  // The root's item or the component's.
  QQuickItem* item() const { return item_; }

  // Every object of the window with this object name (items, popups, their parts).
  std::vector<QObject*> FindAll(std::string_view name) const;
  // The one object so named; fails the test and answers null when none or several are.
  QObject* Find(std::string_view name) const;
  QQuickItem* FindItem(std::string_view name) const;
  QVariant Read(std::string_view name, const char* property) const;
  // Exactly one item so named, and it is visible (it may lie outside the window).
  bool Shows(std::string_view name) const;

  // Scrolls the views that hold the item so named until its centre is in the window, as the user
  // scrolls the page to reach it; fails when it is missing or no view can bring it there.
  ::testing::AssertionResult ScrollTo(std::string_view name);

  // A left click at the centre of the item, through the window. Fails (clicking nothing) when the
  // item is missing, hidden, disabled, outside the window, or when what takes the pointer at that
  // point is neither the item nor inside it.
  ::testing::AssertionResult Click(std::string_view name);
  // Clicks the item, checks it took the focus, then types `text` key by key.
  ::testing::AssertionResult Type(std::string_view name, const QString& text);
  // A key to whatever has the focus.
  void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

  // Spins the event loop until `done` holds or `limit` passed (real time; the controller's own
  // time is virtual: rig().timers).
  bool WaitUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = kLoopLimit) const;

  // The audit's faults once the layout has settled (rows and popups lay out on the frames after
  // a change), or those still found when `limit` ends.
  std::vector<std::string> SettledLayoutFaults(
      const LayoutAudit& audit = LayoutAudit(),
      std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) const;

  QImage Grab();
  // Saves the window as PNG in the build folder under `file_name`.
  void Shoot(const QString& file_name);

  // The QML warnings so far, which then no longer fail the test.
  std::vector<std::string> TakeQmlWarnings();

 private:
  void Open(const UiSceneOptions& options);
  void LoadComponent(const QUrl& url);

  bool ready_ = false;
  LocalServiceForClient service_;
  std::unique_ptr<ControllerTestRig> rig_;
  std::optional<ScriptedChannelEnd> url_end_;
  std::optional<HealthyDesktop> desktop_;
  std::function<void(ControllerTestRig&)> channel_ends_;
  std::optional<ScriptedUrlLauncher> launcher_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<ui::AppLook> look_;
  std::unique_ptr<AppRoot> root_;
  QPointer<QQuickItem> item_;
  std::vector<std::string> qml_warnings_;
};

}  // namespace kivovpn::app::testing
