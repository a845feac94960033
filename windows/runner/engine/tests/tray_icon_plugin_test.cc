/*
 * Drives the tray plug-in over its method channel as the application would, with a flag or Qt
 * itself telling whether there is a notification area. Menus go in through setContextMenu, are
 * shown by popUpContextMenu, and a click comes back as an event with the item's id. Icons are
 * checked before the notification area is, and changes of that area arrive as events while the
 * event loop runs. The last test checks the plain mapping from Qt's activation reasons to mouse
 * events.
 */
#include "windows/runner/engine/plugins/qt_tray_icon_plugin.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/engine/testing/qt_test_application.h"
#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::engine {
namespace {

using namespace std::chrono_literals;
using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;

// A null `key` is sent as a null value, not left out. The label is a TypedValue so that tests can
// pass one of the wrong type.
TypedValue Item(int64_t id, const char* key, const char* type, TypedValue label, bool disabled) {
  return TypedValueMap{{"id", id},
                       {"key", key ? TypedValue(key) : TypedValue()},
                       {"type", type},
                       {"label", std::move(label)},
                       {"disabled", disabled}};
}

TypedValue Menu(TypedValueList items) { return TypedValueMap{{"items", std::move(items)}}; }

// The application's side of the tray channel: calls it makes, events it receives.
class TrayPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::RequireTestApplication()) return;
    // The plug-in asks this function for the notification area, so a test makes one appear or
    // vanish by changing `tray_present_` and running the event loop.
    plugin_.emplace(
        messenger_.host(), [this] { return tray_present_; }, 10ms);
    app_.SetMethodCallHandler(
        [this](const codec::MethodCall& call, std::unique_ptr<MethodResult> result) {
          events_.push_back(call);
          result->Success();
        });
  }

  // Expects the answer before InvokeMethod returns, as the callback writes to a local. If none
  // came, the test fails and a default response lets it go on without reading an empty optional.
  MethodResponse Call(std::string_view method, TypedValue arguments = TypedValue()) {
    std::optional<MethodResponse> got;
    app_.InvokeMethod(method, std::move(arguments),
                      [&](MethodResponse response) { got = std::move(response); });
    EXPECT_TRUE(got) << method << " answered later than at once";
    return got.value_or(MethodResponse());
  }

  // The message must not be empty either, so that the application can tell what was wrong; its
  // wording is left open.
  static void ExpectInvalidArgument(const MethodResponse& response, const std::string& what) {
    EXPECT_EQ(response.kind, MethodResponse::Kind::kError) << what;
    EXPECT_EQ(response.error.code, "invalid_argument") << what;
    EXPECT_FALSE(response.error.message.empty()) << what;
  }

  // Declared before `plugin_`, whose function reads it. `plugin_` comes last and is therefore
  // destroyed first, while the flag and the messenger still exist.
  bool tray_present_ = false;
  MessengerPair messenger_;
  MethodChannel app_{kTrayChannelName, messenger_.app()};
  std::vector<codec::MethodCall> events_;
  std::optional<QtTrayIconPlugin> plugin_;
};

TEST_F(TrayPluginTest, ABadMenuIsRefusedWholeAndLeavesTheMenuAsItWas) {
  // Each case breaks one rule about the arguments, and `what` names it in a failure. The size case
  // is one item over the limit, with items that are fine by themselves, so the count alone is the
  // reason for the refusal.
  const struct {
    const char* what;
    TypedValue arguments;
  } cases[] = {
      {"no arguments", TypedValue()},
      {"items not a list", TypedValueMap{{"items", "open"}}},
      {"an item not a map", Menu({TypedValue("open")})},
      {"no id", Menu({TypedValueMap{{"type", "normal"}, {"label", "Open"}}})},
      {"text id", Menu({TypedValueMap{{"id", "1"}, {"type", "normal"}, {"label", "Open"}}})},
      {"unknown type", Menu({Item(1, "open", "checkbox", "Open", false)})},
      {"normal without label", Menu({Item(1, "open", "normal", TypedValue(), false)})},
      {"numeric label", Menu({Item(1, "open", "normal", int32_t{5}, false)})},
      {"numeric key",
       Menu({TypedValueMap{
           {"id", int64_t{1}}, {"key", int32_t{2}}, {"type", "normal"}, {"label", "Open"}}})},
      {"text disabled",
       Menu({TypedValueMap{
           {"id", int64_t{1}}, {"type", "normal"}, {"label", "Open"}, {"disabled", "no"}}})},
      {"too many items",
       Menu(TypedValueList(kMaxTrayMenuItems + 1, Item(1, "open", "normal", "Open", false)))},
      // The good first item does not get through when a later one is bad.
      {"bad after good", Menu({Item(1, "open", "normal", "Open", false), TypedValue(true)})},
  };
  for (const auto& c : cases) ExpectInvalidArgument(Call("setContextMenu", c.arguments), c.what);
  // No menu was ever accepted, so there must be nothing to pop up. A menu built in part, say from
  // the good first item of the last case, would show here as a success.
  const MethodResponse popup = Call("popUpContextMenu");
  EXPECT_EQ(popup.kind, MethodResponse::Kind::kError);
  EXPECT_EQ(popup.error.code, "no_context_menu");
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST_F(TrayPluginTest, TheMenuPopsUpAsGivenAndAClickSendsTheItemsId) {
  const TypedValue menu = Menu({
      Item(1, "open", "normal", "Ouvrir KivoVPN", false),
      Item(2, nullptr, "normal", "VPN : non protégé", true),
      Item(3, nullptr, "separator", TypedValue(), true),
      Item(4, "connection", "normal", "Réglages & aide", false),
      // key and disabled may be absent
      TypedValueMap{{"id", int64_t{9}}, {"type", "normal"}, {"label", "Quitter KivoVPN"}},
  });
  EXPECT_EQ(Call("setContextMenu", menu).kind, MethodResponse::Kind::kSuccess);
  EXPECT_EQ(Call("popUpContextMenu").kind, MethodResponse::Kind::kSuccess);
  // The menu may become visible after the call was answered, so the test waits for it on the event
  // loop.
  ASSERT_TRUE(testing::RunEventLoopUntil(
      [] { return QApplication::activePopupWidget() != nullptr; }, testing::kEventWait));
  auto* shown = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  ASSERT_NE(shown, nullptr);
  const QList<QAction*> actions = shown->actions();
  // The separator is an action too, so five items give five actions at the same positions.
  ASSERT_EQ(actions.size(), 5);
  EXPECT_EQ(actions[0]->text(), QString("Ouvrir KivoVPN"));
  EXPECT_FALSE(actions[1]->isEnabled());
  EXPECT_TRUE(actions[2]->isSeparator());
  // Qt takes a single ampersand in an action's text as the mark of a shortcut key; doubled, it is
  // drawn as one.
  EXPECT_EQ(actions[3]->text(), QString("Réglages && aide"));  // shown with its ampersand
  EXPECT_TRUE(actions[4]->isEnabled());

  // Stands in for a click. The item at index 3 has id 4, so the event below shows that the id is
  // sent and not the position.
  actions[3]->trigger();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0],
            (codec::MethodCall{kTrayMenuItemClickEvent, TypedValueMap{{"id", int64_t{4}}}}));
  // Closes the popup, which would otherwise remain the application's active one for later tests.
  shown->hide();
}

TEST_F(TrayPluginTest, TheIconNeedsAReadableImageAndANotificationArea) {
  platform::TempRoot root;
  const std::string icon = (root.path() / "kivovpn_tray.png").string();
  // The file suffix tells Qt to write a PNG, which makes this the one readable image in the test.
  ASSERT_TRUE(QImage(16, 16, QImage::Format_ARGB32).save(QString::fromStdString(icon)));
  const std::string text_file = (root.path() / "notes.ico").string();
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // plug-in reads it.
  std::ofstream(text_file) << "not an image";

  ExpectInvalidArgument(Call("setIcon"), "no path");
  // A relative path is refused as an argument, before the question of whether the file can be
  // read. The absolute paths below get past that check and fail as unreadable instead.
  ExpectInvalidArgument(Call("setIcon", TypedValueMap{{"path", "kivovpn_tray.png"}}), "relative");
  EXPECT_EQ(Call("setIcon", TypedValueMap{{"path", text_file}}).error.code, "icon_unreadable");
  EXPECT_EQ(
      Call("setIcon", TypedValueMap{{"path", (root.path() / "gone.png").string()}}).error.code,
      "icon_unreadable");
  ExpectInvalidArgument(Call("setToolTip", TypedValueMap{{"text", int32_t{1}}}), "tool tip");
  EXPECT_EQ(Call("setToolTip", TypedValueMap{{"text", "KivoVPN"}}).kind,
            MethodResponse::Kind::kSuccess);
  EXPECT_EQ(Call("blink").kind, MethodResponse::Kind::kNotImplemented);

  // No notification area: the icon is kept but the call fails, and no balloon can show.
  EXPECT_EQ(Call("setIcon", TypedValueMap{{"path", icon}}).error.code, "tray_unavailable");
  EXPECT_FALSE(plugin_->ShowMessage("VPN connecté", "Connexion établie."));

  // One comes, and goes: the application hears of both, and balloons follow.
  tray_present_ = true;
  // `events_` is still empty here, as none of the calls above sends an event, so the first entry
  // must be the news of the notification area.
  ASSERT_TRUE(testing::RunEventLoopUntil([&] { return !events_.empty(); }, testing::kEventWait));
  EXPECT_EQ(events_.back().method, kTrayIconAvailableEvent);
  EXPECT_TRUE(plugin_->ShowMessage("VPN connecté", "Connexion établie."));
  // The same call failed with tray_unavailable above; the flag is what changed, not the icon.
  EXPECT_EQ(Call("setIcon", TypedValueMap{{"path", icon}}).kind, MethodResponse::Kind::kSuccess);
  tray_present_ = false;
  // Two in total, one for the coming and one for the going: calls and balloons in between add
  // none.
  ASSERT_TRUE(testing::RunEventLoopUntil([&] { return events_.size() == 2; }, testing::kEventWait));
  EXPECT_EQ(events_.back().method, kTrayIconUnavailableEvent);
  EXPECT_FALSE(plugin_->ShowMessage("VPN connecté", "Connexion établie."));
  // Five times the 10ms given to the plug-in in SetUp, which leaves room for a repeated event to
  // show up.
  testing::RunEventLoopFor(50ms);
  EXPECT_EQ(events_.size(), 2u);  // no change, no event
}

TEST_F(TrayPluginTest, TheRegisteredPluginAsksQtForTheNotificationArea) {
  // Xvfb runs no notification area: the real plug-in says so.
  MessengerPair messenger;
  // Uses a messenger of its own, apart from the fixture's plug-in with its made-up notification
  // area. The registrar is declared before the pointer it yields and stays alive to the end of the
  // test.
  PluginRegistrar registrar(kTrayPluginName, messenger.host());
  TrayIconPlugin* tray = RegisterTrayIconPlugin(registrar);
  ASSERT_NE(tray, nullptr);
  platform::TempRoot root;
  const std::string icon = (root.path() / "kivovpn_tray.png").string();
  ASSERT_TRUE(QImage(16, 16, QImage::Format_ARGB32).save(QString::fromStdString(icon)));
  MethodChannel app(kTrayChannelName, messenger.app());
  std::optional<MethodResponse> got;
  app.InvokeMethod("setIcon", TypedValue(TypedValueMap{{"path", icon}}),
                   [&](MethodResponse response) { got = std::move(response); });
  ASSERT_TRUE(got);
  // Confirms the premise with Qt itself: on a desktop that has a notification area this test would
  // fail here.
  EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  // The image is readable, so the missing notification area is the reason left for the error.
  EXPECT_EQ(got->error.code, "tray_unavailable");
  EXPECT_FALSE(tray->ShowMessage("VPN connecté", "Connexion établie."));
}

TEST(TrayMouseEvents, EachActivationIsAButtonsDownThenUp) {
  using Reason = QSystemTrayIcon::ActivationReason;
  // Qt reports a finished activation, not the separate press and release, so one reason has to
  // yield both events, in this order.
  const std::vector<TrayMouseEvent> left = {{kTrayMouseDownEvent, "left"},
                                            {kTrayMouseUpEvent, "left"}};
  const std::vector<TrayMouseEvent> right = {{kTrayMouseDownEvent, "right"},
                                             {kTrayMouseUpEvent, "right"}};
  // A double click gives a single left pair, not two. The middle button and unknown reasons give
  // an empty list, so the application hears nothing of them.
  const struct {
    Reason reason;
    std::vector<TrayMouseEvent> events;
  } cases[] = {
      {QSystemTrayIcon::Trigger, left},  {QSystemTrayIcon::DoubleClick, left},
      {QSystemTrayIcon::Context, right}, {QSystemTrayIcon::MiddleClick, {}},
      {QSystemTrayIcon::Unknown, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(TrayMouseEventsFor(c.reason), c.events) << c.reason;
}

}  // namespace
}  // namespace kivovpn::engine
