// The product's web addresses as QML reads them, the singleton BrandConfig: the account portal's
// pages and the web site's home and support pages in a language.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>

#include "app/account/brand_config.h"

namespace kivovpn::app::ui {

class BrandConfigView : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(BrandConfig)
  QML_SINGLETON
  Q_PROPERTY(QString portalDashboard READ portalDashboard CONSTANT)
  Q_PROPERTY(QString portalRegister READ portalRegister CONSTANT)
  Q_PROPERTY(QString portalVerifyEmail READ portalVerifyEmail CONSTANT)

 public:
  explicit BrandConfigView(BrandConfig brand, QObject* parent = nullptr);

  // The engine's own, given by Provide; null when none was given or it went.
  static BrandConfigView* create(QQmlEngine* engine, QJSEngine* script);
  // Hands `view` to `engine`'s components; the view stays the caller's.
  static void Provide(QQmlEngine& engine, BrandConfigView& view);

  QString portalDashboard() const;
  QString portalRegister() const;
  QString portalVerifyEmail() const;
  // The web site's home and support pages for a language code ("fr" for a language it lacks).
  Q_INVOKABLE QString website(const QString& language_code) const;
  Q_INVOKABLE QString support(const QString& language_code) const;

 private:
  BrandConfig brand_;
};

}  // namespace kivovpn::app::ui
