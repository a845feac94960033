// The desktop's colour scheme as the desktop portal publishes it on the session bus: the
// "color-scheme" setting of "org.freedesktop.appearance", 1 for dark, anything else light.
#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QString>
#include <cstdint>

#include "app/ui/system_color_scheme.h"

namespace kivovpn::app::ui {

class PortalColorScheme final : public SystemColorScheme {
  Q_OBJECT

 public:
  // Asks the portal on `bus` once and follows its changes from then on; without a portal (or a
  // bus) the scheme stays light.
  explicit PortalColorScheme(QDBusConnection bus, QObject* parent = nullptr);

  bool IsDark() const override { return dark_; }

 private slots:
  void OnSettingChanged(const QString& name_space, const QString& key, const QDBusVariant& value);

 private:
  void ReadInitialValue();
  void Apply(const QVariant& value);

  QDBusConnection bus_;
  bool dark_ = false;
  // A change announced while the first reading was under way is newer than its answer.
  uint64_t changes_seen_ = 0;
};

}  // namespace kivovpn::app::ui
