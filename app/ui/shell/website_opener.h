// Opens a web page in the user's default browser for any screen: the engine's URL launcher, and
// when the desktop declines or the channel fails while the asking item is still there, the
// shell's snack bar says so. One per engine, made by the root before its item.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <qcoroqmltask.h>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>

#include "app/runtime/channel_client.h"

class QQmlEngine;
class QJSEngine;

namespace kivovpn::app {

class WebsiteOpener : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // Serves `engine` until it goes; `channels` outlives it.
  WebsiteOpener(QQmlEngine& engine, ChannelClient& channels, QObject* parent = nullptr);
  ~WebsiteOpener() override;
  WebsiteOpener(const WebsiteOpener&) = delete;
  WebsiteOpener& operator=(const WebsiteOpener&) = delete;

  // The engine's opener; QML gets it as the singleton.
  static WebsiteOpener* create(QQmlEngine* engine, QJSEngine* script_engine);

  // Completes (with nothing) once the browser was asked or the failure reported; never throws.
  Q_INVOKABLE QCoro::QmlTask open(QQuickItem* item, const QString& url);

 signals:
  // The browser could not be opened for `item`, still on screen: the shell shows `message`.
  void notOpened(QQuickItem* item, const QString& message);

 private:
  QCoro::Task<> Open(QPointer<QQuickItem> item, std::string url);

  QQmlEngine& engine_;
  ChannelClient& channels_;
};

}  // namespace kivovpn::app
