#include "app/texts/platform_locale.h"

#include <QEvent>
#include <QLocale>
#include <QStringList>
#include <utility>

namespace kivovpn::app {

QString ReadSystemUiLanguage() { return QLocale::system().uiLanguages().value(0); }

PlatformLocale::PlatformLocale(QObject& application, std::function<void()> changed, Reader reader)
    : application_(&application),
      reader_(std::move(reader)),
      changed_(std::move(changed)),
      current_(reader_()) {
  application.installEventFilter(this);
}

bool PlatformLocale::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::LocaleChange && watched == application_) {
    QString now = reader_();
    if (now != current_) {
      current_ = std::move(now);
      changed_();
    }
  }
  return false;
}

}  // namespace kivovpn::app
