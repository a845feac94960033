// Whether the desktop asks applications for their dark look, and when that changes. The theme
// follows it while the user's theme mode is "system".
#pragma once

#include <QObject>

namespace kivovpn::app::ui {

class SystemColorScheme : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Light until the desktop has said otherwise.
  virtual bool IsDark() const = 0;

 signals:
  void Changed();
};

}  // namespace kivovpn::app::ui
