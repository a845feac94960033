#include "app/texts/platform_locale.h"

#include <QEvent>
#include <QLocale>
#include <QStringList>
#include <utility>

namespace kivovpn::app {

QString ReadSystemUiLanguage() { return QLocale::system().uiLanguages().value(0); }

PlatformLocale::PlatformLocale(QObject& application, std::function<void()> changed, Reader reader)
    : reader_(std::move(reader)), changed_(std::move(changed)), current_(reader_()) {
  application.installEventFilter(this);
}

// A filter on the application sees the events of every object: the platform may report the
// change to the application or to its windows, and reading again is cheap.
bool PlatformLocale::eventFilter(QObject* /*watched*/, QEvent* event) {
  if (event->type() == QEvent::LocaleChange) {
    QString now = reader_();
    if (now != current_) {
      current_ = std::move(now);
      changed_();
    }
  }
  return false;
}

}  // namespace kivovpn::app
