#include "app/ui/portal_color_scheme_linux.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariant>
#include <utility>

#include "app/runtime/guarded_connect.h"

namespace kivovpn::app::ui {
namespace {

constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettingsInterface[] = "org.freedesktop.portal.Settings";
constexpr char kAppearance[] = "org.freedesktop.appearance";
constexpr char kColorScheme[] = "color-scheme";
constexpr uint32_t kPreferDark = 1;
// A portal answers at once; one that does not is taken as none (the scheme stays light), and a
// later change still reaches us by its signal.
constexpr int kReadTimeoutMs = 2000;

// The portal's first Read wraps the value in one variant more than its signal does.
QVariant Unwrap(QVariant value) {
  while (value.metaType() == QMetaType::fromType<QDBusVariant>()) {
    value = value.value<QDBusVariant>().variant();
  }
  if (value.metaType() == QMetaType::fromType<QDBusArgument>()) {
    const auto argument = value.value<QDBusArgument>();
    if (argument.currentType() == QDBusArgument::VariantType) {
      return Unwrap(QVariant::fromValue(qdbus_cast<QDBusVariant>(argument)));
    }
  }
  return value;
}

}  // namespace

PortalColorScheme::PortalColorScheme(QDBusConnection bus, QObject* parent)
    : SystemColorScheme(parent), bus_(std::move(bus)) {
  if (!bus_.isConnected()) return;
  // The bus matches the slot's parameters by their registered types: a QDBusVariant not yet known
  // to the process would leave the slot silently unconnected.
  qRegisterMetaType<QDBusVariant>();
  // Listened to before asking, so no change falls between the answer and the subscription; only
  // the owner of the portal's name is heard.
  bus_.connect(kPortalService, kPortalPath, kSettingsInterface, "SettingChanged", this,
               SLOT(OnSettingChanged(QString, QString, QDBusVariant)));
  ReadInitialValue();
}

void PortalColorScheme::ReadInitialValue() {
  QDBusMessage call =
      QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, "Read");
  call << QString(kAppearance) << QString(kColorScheme);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kReadTimeoutMs), this);
  const uint64_t changes_before = changes_seen_;
  ConnectGuarded(watcher, &QDBusPendingCallWatcher::finished, this, {.area = "ui"},
                 [this, changes_before](QDBusPendingCallWatcher* finished) {
                   finished->deleteLater();
                   const QDBusPendingReply<QDBusVariant> reply = *finished;
                   // No portal, or a portal without the setting: the scheme stays light.
                   if (reply.isError() || changes_seen_ != changes_before) return;
                   Apply(reply.value().variant());
                 });
}

void PortalColorScheme::OnSettingChanged(const QString& name_space, const QString& key,
                                         const QDBusVariant& value) {
  if (name_space != QLatin1String(kAppearance) || key != QLatin1String(kColorScheme)) return;
  ++changes_seen_;
  Apply(value.variant());
}

void PortalColorScheme::Apply(const QVariant& value) {
  const QVariant inner = Unwrap(value);
  // Only an unsigned 1 means dark; another type is not the setting we know.
  const bool dark =
      inner.metaType() == QMetaType::fromType<uint32_t>() && inner.value<uint32_t>() == kPreferDark;
  if (dark == dark_) return;
  dark_ = dark;
  emit Changed();
}

}  // namespace kivovpn::app::ui
