// A read-only look into the window for automation in another process: served only when the
// program is started with KIVOVPN_UI_PROBE naming a socket path in a folder of the program's own
// user with mode 0700. One JSON object a line in, one a line out:
//   {"find": NAME}  -> {"items": [{visible, enabled, x, y, width, height, text, accessibleName}]}
//                      every object so named, its rectangle in screen coordinates; the text of a
//                      field that hides it (a password's) is empty
//   {"grab": true}  -> {"png": BASE64}, the window's content as drawn now
//   {"window": true} -> {visible, active, x, y, width, height}
// Nothing asked changes what the window or the application holds.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

class QLocalServer;
class QLocalSocket;
class QQuickWindow;

namespace kivovpn::platform {
class HeldFile;
}

namespace kivovpn::client {

inline constexpr char kUiProbeVariable[] = "KIVOVPN_UI_PROBE";

class UiProbe final : public QObject {
  Q_OBJECT

 public:
  // Null, with the reason, when the path is relative, its folder is not the process user's with
  // mode 0700 (or is reached through a link), or the socket cannot be made there.
  static std::unique_ptr<UiProbe> Start(QQuickWindow& window, const QString& path, QString& reason);
  ~UiProbe() override;

  // One request's answer (a JSON object, no line end).
  QByteArray Answer(const QByteArray& request) const;

 private:
  explicit UiProbe(QQuickWindow& window);
  void Accept();
  void Read(QLocalSocket& socket);

  QPointer<QQuickWindow> window_;
  // The socket's folder, held for as long as the socket is served through it.
  std::unique_ptr<platform::HeldFile> folder_;
  QLocalServer* server_ = nullptr;
};

}  // namespace kivovpn::client
