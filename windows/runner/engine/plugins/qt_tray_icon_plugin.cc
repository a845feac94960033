/*
 * Connects the application's tray channel to a QSystemTrayIcon and a QMenu. Calls arrive at
 * HandleMethodCall and change the icon, the tool tip or the menu; clicks, menu choices and changes
 * of the notification area go back as events. The menu is not attached to the icon: a right click
 * is only reported, and the menu opens when the application calls popUpContextMenu. A timer keeps
 * available_ current, which ShowMessage and SetIcon consult.
 */
#include "windows/runner/engine/plugins/qt_tray_icon_plugin.h"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QImageReader>
#include <QMenu>
#include <QString>
#include <filesystem>
#include <utility>

#include "windows/runner/engine/public/engine.h"

namespace kivovpn::engine {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;

constexpr std::string_view kInvalidArgument = "invalid_argument";

void DeleteMenuLater(QMenu* menu) {
  if (menu) menu->deleteLater();
}

QString ToQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Gives null alike for arguments that are no map, a missing key and a value that is no string. The
// pointer refers into the arguments and lives no longer than they do.
const std::string* FindString(const TypedValue& arguments, std::string_view key) {
  const TypedValueMap* map = arguments.AsMap();
  const TypedValue* value = map ? codec::Find(*map, key) : nullptr;
  return value ? value->AsString() : nullptr;
}

// Labels are plain text: an ampersand would otherwise mark a shortcut letter.
QString PlainActionText(const std::string& label) {
  // The label "Save & quit" is stored as "Save && quit", which Qt draws with a single ampersand.
  return ToQString(label).replace(QLatin1Char('&'), QLatin1String("&&"));
}

}  // namespace

std::vector<TrayMouseEvent> TrayMouseEventsFor(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Trigger:
    case QSystemTrayIcon::DoubleClick:
      return {{kTrayMouseDownEvent, "left"}, {kTrayMouseUpEvent, "left"}};
    case QSystemTrayIcon::Context:
      return {{kTrayMouseDownEvent, "right"}, {kTrayMouseUpEvent, "right"}};
    case QSystemTrayIcon::MiddleClick:
    case QSystemTrayIcon::Unknown:
      break;
  }
  return {};
}

// The probe must be callable, since it runs here to give available_ its first value; probe_
// therefore has to stay declared before available_. That first state is not sent as an event, only
// later changes are.
QtTrayIconPlugin::QtTrayIconPlugin(BinaryMessenger& messenger, AvailabilityProbe probe,
                                   std::chrono::milliseconds poll_interval)
    : channel_(kTrayChannelName, messenger),
      probe_(std::move(probe)),
      available_(probe_()),
      menu_(nullptr, DeleteMenuLater) {
  channel_.SetMethodCallHandler(
      [this](const codec::MethodCall& call, std::unique_ptr<MethodResult> result) {
        HandleMethodCall(call, std::move(result));
      });
  QObject::connect(&icon_, &QSystemTrayIcon::activated, &icon_,
                   [this](QSystemTrayIcon::ActivationReason reason) { SendMouseEvents(reason); });
  QObject::connect(&poll_timer_, &QTimer::timeout, &poll_timer_, [this] { PollAvailability(); });
  poll_timer_.start(poll_interval);
}

QtTrayIconPlugin::~QtTrayIconPlugin() {
  // Polls and calls are cut off before the icon and the menu go, so neither arrives during the
  // teardown.
  poll_timer_.stop();
  channel_.SetMethodCallHandler(nullptr);
  icon_.hide();
  // DeleteMenuLater needs an event loop that still runs, so the menu is released from it and
  // deleted at once.
  delete menu_.release();
}

bool QtTrayIconPlugin::ShowMessage(std::string_view title, std::string_view text) {
  // False tells the caller that nothing was shown, so it can inform the user in another way.
  if (!available_ || !has_icon_ || !icon_.isVisible()) return false;
  icon_.showMessage(ToQString(title), ToQString(text), QSystemTrayIcon::Information);
  return true;
}

void QtTrayIconPlugin::HandleMethodCall(const codec::MethodCall& call,
                                        std::unique_ptr<MethodResult> result) {
  if (call.method == "setIcon") {
    SetIcon(call.arguments, *result);
  } else if (call.method == "setToolTip") {
    SetToolTip(call.arguments, *result);
  } else if (call.method == "setContextMenu") {
    SetContextMenu(call.arguments, *result);
  } else if (call.method == "popUpContextMenu") {
    PopUpContextMenu(*result);
  } else {
    result->NotImplemented();
  }
}

void QtTrayIconPlugin::SetIcon(const TypedValue& arguments, MethodResult& result) {
  const std::string* path = FindString(arguments, "path");
  // A relative path such as "icons/on.png" would depend on the process's working directory, so it
  // is refused.
  if (!path || !std::filesystem::path(*path).is_absolute()) {
    result.Error(kInvalidArgument, "The icon needs an absolute \"path\".");
    return;
  }
  const QString file = ToQString(*path);
  // Checked before setIcon, so an unreadable file leaves the previous icon in place.
  if (!QImageReader(file).canRead()) {
    result.Error("icon_unreadable", "The icon file cannot be read as an image.");
    return;
  }
  icon_.setIcon(QIcon(file));
  // Set even when the call goes on to answer tray_unavailable: PollAvailability needs it to show
  // the icon later.
  has_icon_ = true;
  icon_.show();
  // The icon stays set and appears when a notification area does (the "iconAvailable" event).
  if (!available_) {
    result.Error("tray_unavailable", "No notification area is available.");
    return;
  }
  result.Success();
}

void QtTrayIconPlugin::SetToolTip(const TypedValue& arguments, MethodResult& result) {
  const std::string* text = FindString(arguments, "text");
  if (!text) {
    result.Error(kInvalidArgument, "The tool tip needs a \"text\" string.");
    return;
  }
  icon_.setToolTip(ToQString(*text));
  result.Success();
}

void QtTrayIconPlugin::SetContextMenu(const TypedValue& arguments, MethodResult& result) {
  // The whole menu is parsed before any widget is made, so a refused one leaves the current menu
  // untouched.
  TrayMenuParse parse = ParseTrayMenu(arguments);
  if (!parse.items) {
    result.Error(kInvalidArgument, parse.error);
    return;
  }
  auto* menu = new QMenu();
  for (const TrayMenuItem& item : *parse.items) {
    if (item.type == TrayMenuItem::Type::kSeparator) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(PlainActionText(item.label));
    action->setEnabled(!item.disabled);
    // The icon as the context: a replaced menu still on screen must not reach a gone plug-in.
    QObject::connect(action, &QAction::triggered, &icon_, [this, id = item.id] {
      // The click carries only the id, so items that share an id cannot be told apart by the
      // application.
      channel_.InvokeMethod(kTrayMenuItemClickEvent, TypedValue(TypedValueMap{{"id", id}}));
    });
  }
  // The old menu goes to DeleteMenuLater, as this call may stem from a click that it is still
  // handling.
  menu_.reset(menu);
  result.Success();
}

void QtTrayIconPlugin::PopUpContextMenu(MethodResult& result) {
  if (!menu_) {
    result.Error("no_context_menu", "No context menu has been set.");
    return;
  }
  // popup returns without waiting for a choice, so success means only that the menu was opened;
  // the choice follows as a menuItemClick event.
  menu_->popup(QCursor::pos());
  result.Success();
}

void QtTrayIconPlugin::PollAvailability() {
  const bool available = probe_();
  // Only a change is reported. With available_ false and a probe that turns true, this poll shows
  // the icon and sends iconAvailable; the next one finds both true and stops here.
  if (available == available_) return;
  available_ = available;
  if (available && has_icon_) icon_.show();
  channel_.InvokeMethod(available ? kTrayIconAvailableEvent : kTrayIconUnavailableEvent,
                        std::nullopt);
}

void QtTrayIconPlugin::SendMouseEvents(QSystemTrayIcon::ActivationReason reason) {
  for (const TrayMouseEvent& event : TrayMouseEventsFor(reason)) {
    channel_.InvokeMethod(event.method, TypedValue(TypedValueMap{{"button", event.button}}));
  }
}

TrayIconPlugin* RegisterTrayIconPlugin(PluginRegistrar& registrar) {
  auto plugin = std::make_unique<QtTrayIconPlugin>(
      registrar.messenger(), [] { return QSystemTrayIcon::isSystemTrayAvailable(); },
      kTrayAvailabilityPollInterval);
  // Taken before the move, which leaves `plugin` null. The registrar owns the plug-in, so the
  // pointer must not outlive it or be deleted.
  TrayIconPlugin* tray = plugin.get();
  registrar.AddPlugin(std::move(plugin));
  return tray;
}

// Searches the registrar named kTrayPluginName, so the plug-in must have been registered with that
// same one.
TrayIconPlugin* FindTrayIconPlugin(Engine& engine) {
  return engine.GetRegistrarForPlugin(kTrayPluginName)->FindPlugin<TrayIconPlugin>();
}

}  // namespace kivovpn::engine
