#include "app/ui/testing/ui_scene.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlError>
#include <QTest>
#include <algorithm>
#include <string_view>
#include <utility>

#include "app/account/brand_config.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/ui/testing/accessibility_recorder.h"
#include "app/ui/testing/item_search.h"
#include "windows/runner/engine/testing/qt_test_application.h"

namespace kivovpn::app::testing {
namespace {

bool TakesClicks(const QQuickItem& item) {
  if (item.acceptedMouseButtons() & Qt::LeftButton) {
    // The window's overlay holds the pointer only while a modal popup is open on it.
    if (!item.inherits("QQuickOverlay")) return true;
    for (const QQuickItem* popup_item : item.childItems()) {
      const QObject* popup = popup_item->parent();
      if (popup_item->isVisible() && popup && popup->property("modal").toBool()) return true;
    }
    return false;
  }
  for (const QObject* child : item.children()) {
    if (child->inherits("QQuickPointerHandler") && !child->inherits("QQuickHoverHandler") &&
        child->property("enabled").toBool()) {
      return true;
    }
  }
  return false;
}

// The item a press at `scene_point` reaches first, as the window delivers it: children before
// their parent, the last painted first; hidden and disabled items with all they hold are passed
// over, and a clipping item hides its children's parts outside it.
QQuickItem* PointerTargetAt(QQuickItem& item, QPointF scene_point) {
  const bool inside = item.contains(item.mapFromScene(scene_point));
  if (item.clip() && !inside) return nullptr;
  QList<QQuickItem*> children = item.childItems();
  std::stable_sort(children.begin(), children.end(),
                   [](const QQuickItem* a, const QQuickItem* b) { return a->z() < b->z(); });
  for (auto child = children.rbegin(); child != children.rend(); ++child) {
    if (!(*child)->isVisible() || !(*child)->isEnabled()) continue;
    if (QQuickItem* target = PointerTargetAt(**child, scene_point)) return target;
  }
  return inside && TakesClicks(item) ? &item : nullptr;
}

}  // namespace

UiScene::UiScene(UiSceneOptions options) { Open(options); }

void UiScene::Open(const UiSceneOptions& options) {
  if (QGuiApplication::instance() == nullptr) AccessibilityRecorder::ActivateForProcess();
  ASSERT_NE(engine::testing::RequireTestApplication(), nullptr) << "no X server";
  if (options.accounts) options.accounts(service_.service().State());
  if (options.signed_in)
    service_.service().State().AddAccount({kSignedInEmail, kSignedInPassword, "Grace"});
  service_.Start();
  const BrandConfig brand(BrandHosts{kPortalHost, "www.kivo.test"});
  rig_ = std::make_unique<ControllerTestRig>(service_.ByName(), brand.portal_windows_connect());
  url_end_.emplace(rig_->pair, kUrlLauncherChannel);
  desktop_.emplace(*rig_, *url_end_);
  channel_ends_ = options.channel_ends;
  if (channel_ends_) channel_ends_(*rig_);
  launcher_.emplace(*url_end_, ScriptedUrlLauncher::Portal{kPortalHost, service_.service().Port(),
                                                           service_.service().AuthorityPem()});
  // Chosen before anything is shown, so the first frame already has them: start-up reads them
  // back from the store.
  RunTask(controller().SetTheme(options.theme));
  RunTask(controller().SetLanguage(options.language));
  if (options.signed_in) {
    const std::string_view password = kSignedInPassword;
    ASSERT_TRUE(RunTask(controller().SignIn(kSignedInEmail, {password.begin(), password.end()})))
        << "the scene's account did not sign in";
  }
  if (options.faults) options.faults(service_.service().Faults());
  if (options.desktop) options.desktop(*desktop_, *rig_);

  engine_ = std::make_unique<QQmlEngine>();
  // The scene keeps its engine's warnings itself (a test may take the ones it expects); printed,
  // the test application would fail the test on each at once.
  engine_->setOutputWarningsToStandardError(false);
  QObject::connect(engine_.get(), &QQmlEngine::warnings, [this](const QList<QQmlError>& warnings) {
    for (const QQmlError& warning : warnings)
      qml_warnings_.push_back(warning.toString().toStdString());
  });
  window_ = std::make_unique<QQuickWindow>();
  window_->resize(options.width, options.height);
  QQmlEngine::setContextForObject(window_->contentItem(), engine_->rootContext());
  look_ = std::make_unique<ui::AppLook>(
      *engine_, [](std::exception_ptr) { ADD_FAILURE() << "a text failed to translate"; });
  look_->environment().setTextScale(options.text_scale);
  look_->environment().setHighContrast(options.high_contrast);
  look_->environment().setReducedMotion(options.reduced_motion);
  // The root's host follows the controller's theme and language in both cases; its item, which
  // starts the controller, is laid only for the root.
  root_ = std::make_unique<AppRoot>(*engine_, *window_->contentItem(), controller(), *look_,
                                    rig_->channels, rig_->timers);
  if (options.component.isEmpty()) {
    root_->Lay();
    item_ = root_->item();
  } else {
    LoadComponent(options.component);
    controller().initialize();
  }
  ASSERT_TRUE(item_) << "nothing to show";
  window_->show();
  ASSERT_TRUE(WaitUntil([this] { return window_->isExposed(); })) << "the window never showed";
  if (!options.await_start_up) {
    ready_ = true;
    return;
  }
  ASSERT_TRUE(WaitUntil([this] { return controller().initialized(); }))
      << "the controller did not start";
  if (options.signed_in) {
    ASSERT_TRUE(WaitUntil([this] {
      return controller().profile().has_value() ||
             controller().saved_session_verification_pending();
    })) << "the saved session was not taken up";
  }
  // The start-up's update check asks the account service for real; joining it lets the test
  // begin from a settled screen, and no request is left running when the scene goes.
  RunTask(controller().updates().CheckForUpdates());
  ready_ = true;
}

void UiScene::LoadComponent(const QUrl& url) {
  QQmlComponent component(engine_.get(), url);
  ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
  std::unique_ptr<QObject> object(component.beginCreate(engine_->rootContext()));
  auto* item = qobject_cast<QQuickItem*>(object.get());
  ASSERT_NE(item, nullptr) << url.toString().toStdString() << " is not an item";
  if (item->metaObject()->indexOfProperty("controller") >= 0) {
    component.setInitialProperties(item,
                                   {{QStringLiteral("controller"),
                                     QVariant::fromValue(static_cast<QObject*>(&controller()))}});
  }
  QQuickItem* content = window_->contentItem();
  item->setParent(content);
  item->setParentItem(content);
  item_ = item;
  object.release();
  component.completeCreate();
  const auto fill = [this, content] {
    if (item_) item_->setSize(content->size());
  };
  QObject::connect(content, &QQuickItem::widthChanged, item, fill);
  QObject::connect(content, &QQuickItem::heightChanged, item, fill);
  fill();
}

UiScene::~UiScene() {
  // The screens go while the controller they show is there; then what the controller started
  // ends on the desktop's ends before they go, and the service goes last. The test's own ends go
  // first, as a test that owns them lets them go before its scene.
  channel_ends_ = nullptr;
  launcher_.reset();
  root_.reset();
  delete item_.data();
  look_.reset();
  window_.reset();
  engine_.reset();
  url_end_.reset();
  rig_.reset();
  desktop_.reset();
  for (const std::string& warning : qml_warnings_) ADD_FAILURE() << "QML: " << warning;
}

std::vector<QObject*> UiScene::FindAll(std::string_view name) const {
  if (!window_) return {};
  return FindNamed(*window_, QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
}

QObject* UiScene::Find(std::string_view name) const {
  const std::vector<QObject*> found = FindAll(name);
  if (found.size() != 1) {
    ADD_FAILURE() << (found.empty() ? "no object named \"" : "several objects named \"") << name
                  << "\"";
    return nullptr;
  }
  return found.front();
}

QQuickItem* UiScene::FindItem(std::string_view name) const {
  QObject* object = Find(name);
  auto* item = qobject_cast<QQuickItem*>(object);
  if (object != nullptr && item == nullptr) ADD_FAILURE() << "\"" << name << "\" is not an item";
  return item;
}

QVariant UiScene::Read(std::string_view name, const char* property) const {
  QObject* object = Find(name);
  return object != nullptr ? object->property(property) : QVariant();
}

bool UiScene::Shows(std::string_view name) const {
  const std::vector<QObject*> found = FindAll(name);
  if (found.size() != 1) return false;
  const auto* item = qobject_cast<QQuickItem*>(found.front());
  return item != nullptr && item->isVisible();
}

::testing::AssertionResult UiScene::ScrollTo(std::string_view name) {
  const std::vector<QObject*> found = FindAll(name);
  auto* item = found.size() == 1 ? qobject_cast<QQuickItem*>(found.front()) : nullptr;
  if (item == nullptr) {
    return ::testing::AssertionFailure() << "no one item named \"" << name << "\"";
  }
  // Each view from the innermost out brings the item's centre to the middle of its own height,
  // as far as its content allows.
  for (QQuickItem* view = item->parentItem(); view != nullptr; view = view->parentItem()) {
    if (!view->inherits("QQuickFlickable")) continue;
    const double centre = item->mapToItem(view, QPointF(0, item->height() / 2)).y();
    const double top = view->property("originY").toDouble();
    const double room = std::max(0.0, view->property("contentHeight").toDouble() - view->height());
    const double wanted = view->property("contentY").toDouble() + centre - view->height() / 2;
    view->setProperty("contentY", std::clamp(wanted, top, top + room));
  }
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  if (!QRectF(0, 0, window_->width(), window_->height()).contains(centre)) {
    return ::testing::AssertionFailure()
           << "no view brings the centre of \"" << name << "\" into the window";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult UiScene::Click(std::string_view name) {
  const std::vector<QObject*> found = FindAll(name);
  if (found.size() != 1) {
    return ::testing::AssertionFailure()
           << found.size() << " objects named \"" << name << "\", not one";
  }
  auto* item = qobject_cast<QQuickItem*>(found.front());
  if (item == nullptr) return ::testing::AssertionFailure() << "\"" << name << "\" is not an item";
  if (!item->isVisible() || !item->isEnabled()) {
    return ::testing::AssertionFailure() << "\"" << name << "\" is hidden or disabled";
  }
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  if (!QRectF(0, 0, window_->width(), window_->height()).contains(centre)) {
    return ::testing::AssertionFailure()
           << "the centre of \"" << name << "\" is outside the window";
  }
  QQuickItem* target = PointerTargetAt(*window_->contentItem(), centre);
  if (target != item && (target == nullptr || !item->isAncestorOf(target))) {
    return ::testing::AssertionFailure()
           << "\"" << name << "\" is covered: a click at its centre reaches "
           << (target ? DescribeItem(*target) : std::string("nothing"));
  }
  QTest::mouseClick(window_.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult UiScene::Type(std::string_view name, const QString& text) {
  ::testing::AssertionResult clicked = Click(name);
  if (!clicked) return clicked;
  QQuickItem* item = qobject_cast<QQuickItem*>(FindAll(name).front());
  if (!item->hasActiveFocus() && !WaitUntil([item] { return item->hasActiveFocus(); })) {
    return ::testing::AssertionFailure() << "\"" << name << "\" did not take the focus";
  }
  // Key by key with the character as the event's text, as a keyboard sends it (letters beyond
  // Latin-1 included).
  for (const QChar character : text) {
    const char16_t code = character.toUpper().unicode();
    const auto key = code < 0x7f ? static_cast<Qt::Key>(code) : Qt::Key_unknown;
    QTest::sendKeyEvent(QTest::Click, window_.get(), key, QString(character), Qt::NoModifier);
  }
  return ::testing::AssertionSuccess();
}

void UiScene::Key(Qt::Key key, Qt::KeyboardModifiers modifiers) {
  QTest::keyClick(window_.get(), key, modifiers);
}

bool UiScene::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
  return TurnLoopUntil(done, limit);
}

std::vector<std::string> UiScene::SettledLayoutFaults(const LayoutAudit& audit,
                                                      std::chrono::milliseconds limit) const {
  std::vector<std::string> faults;
  WaitUntil(
      [&] {
        faults = audit.Faults(*window_);
        return faults.empty();
      },
      limit);
  return faults;
}

QImage UiScene::Grab() { return window_->grabWindow(); }

void UiScene::Shoot(const QString& file_name) {
  const QImage image = Grab();
  ASSERT_FALSE(image.isNull()) << "nothing grabbed";
  const QString path = QStringLiteral(KIVOVPN_UI_SCREENSHOT_FOLDER "/") + file_name;
  EXPECT_TRUE(image.save(path)) << path.toStdString();
}

std::vector<std::string> UiScene::TakeQmlWarnings() { return std::exchange(qml_warnings_, {}); }

}  // namespace kivovpn::app::testing
