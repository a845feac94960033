// The desktop's language as the application reads it: the first of the platform's preferred
// user-interface languages, read again whenever the platform reports a locale change.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

namespace kivovpn::app {

// The first of QLocale::system().uiLanguages() ("C" for the C and POSIX locales; empty when the
// platform names none).
QString ReadSystemUiLanguage();

class PlatformLocale : public QObject {
 public:
  using Reader = std::function<QString()>;

  // Watches `application` (the QCoreApplication) for QEvent::LocaleChange, to it or any of its
  // objects, until destroyed; `changed` runs after a different locale was read. Tests give their
  // own reader.
  PlatformLocale(QObject& application, std::function<void()> changed,
                 Reader reader = ReadSystemUiLanguage);

  const QString& current() const { return current_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Reader reader_;
  std::function<void()> changed_;
  QString current_;
};

}  // namespace kivovpn::app
