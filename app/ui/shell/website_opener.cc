#include "app/ui/shell/website_opener.h"

#include <QHash>
#include <QQmlEngine>
#include <exception>
#include <utility>

#include "app/account/browser_launcher.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

constexpr char kArea[] = "website";
constexpr char kNotOpened[] = "Le navigateur n’a pas pu être ouvert.";

QHash<QQmlEngine*, WebsiteOpener*>& Openers() {
  static QHash<QQmlEngine*, WebsiteOpener*> openers;
  return openers;
}

}  // namespace

WebsiteOpener::WebsiteOpener(QQmlEngine& engine, ChannelClient& channels, QObject* parent)
    : QObject(parent), engine_(engine), channels_(channels) {
  QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
  Openers().insert(&engine_, this);
}

WebsiteOpener::~WebsiteOpener() {
  if (Openers().value(&engine_) == this) Openers().remove(&engine_);
}

WebsiteOpener* WebsiteOpener::create(QQmlEngine* engine, QJSEngine* /*script_engine*/) {
  // Without one made for this engine QML gets null and its call fails there, not here.
  return Openers().value(engine);
}

QCoro::QmlTask WebsiteOpener::open(QQuickItem* item, const QString& url) {
  return Open(QPointer<QQuickItem>(item), url.toStdString());
}

QCoro::Task<> WebsiteOpener::Open(QPointer<QQuickItem> item, std::string url) {
  // The opener may go while the launcher answers: only the guarded pointer is used after it.
  const QPointer<WebsiteOpener> self(this);
  const BrowserLauncher launcher(channels_);
  bool opened = false;
  try {
    opened = co_await launcher.Launch(std::move(url));
  } catch (const ChannelError&) {
    opened = false;
  } catch (...) {
    DiagnosticLog::RecordFailure(kArea, std::current_exception(), "failed");
    co_return;
  }
  if (opened || !self || !item) co_return;
  emit self->notOpened(item.data(), QString::fromUtf8(kNotOpened));
}

}  // namespace kivovpn::app
