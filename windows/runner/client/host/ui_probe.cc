/*
 * Serves a local socket on which another process can ask about a window: where named items are and
 * what they show, a picture of the window, or its own state. Start refuses any folder that others
 * could use, then listens there and hands back the probe, which lives as long as the socket is
 * wanted. Accept takes in connections, Read cuts their bytes into lines, and Answer turns each
 * line into one line of JSON. Everything runs from signals of the Qt event loop, so nothing is
 * answered while that loop stands still.
 */
#include "windows/runner/client/host/ui_probe.h"

#include <QAccessible>
#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QQuickItem>
#include <QQuickWindow>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/files/security_descriptor.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::client {
namespace {

// A request line longer than this is no request of ours.
constexpr qsizetype kMaxRequestBytes = 4096;

// The socket's folder must be ours alone (ours, mode 0700, no access list letting anyone else in)
// and reached without a link: another user could otherwise reach the window's texts or put a
// socket of their own where we would listen. Empty when it is; else what is wrong with it.
QString FolderFault(const platform::HeldFile& folder, platform::HoldFailure failure) {
  // The failure value is only looked at when the folder is not open; for an open one the checks go
  // on with its owner, mode and access list.
  if (!folder.IsOpen()) {
    switch (failure) {
      case platform::HoldFailure::kLink:
        return QStringLiteral("a symbolic link is on its way");
      case platform::HoldFailure::kType:
        return QStringLiteral("it is not a folder");
      default:
        return QStringLiteral("it cannot be opened");
    }
  }
  const std::optional<platform::SecurityDescriptor> security = folder.ReadSecurity();
  if (!security) return QStringLiteral("its owner and mode cannot be read");
  const uint32_t uid = platform::CallerToken::OfProcess().uid();
  if (security->owner_uid != uid) {
    return QStringLiteral("it belongs to uid %1, not to uid %2").arg(security->owner_uid).arg(uid);
  }
  // The mask keeps the set-user, set-group and sticky bits, so 01700 is refused as well as 0750.
  // The message prints four octal digits, such as 0750.
  if ((security->mode & 07777) != 0700) {
    return QStringLiteral("its mode is %1, not 0700")
        .arg(security->mode & 07777, 4, 8, QLatin1Char('0'));
  }
  if (!platform::IsUserOnlySecurity(*security, uid)) {
    return QStringLiteral("its access list lets others in");
  }
  return {};
}

// A field that hides what is typed (a password's) keeps it: the probe tells no more than the
// window shows. Echo modes other than Normal (0) mask or hide the text.
bool HidesItsText(const QObject& object) {
  // An object without this property gives an invalid value and counts as hiding nothing, so plain
  // labels keep their text.
  const QVariant echo = object.property("echoMode");
  return echo.isValid() && echo.toInt() != 0;
}

// Walks both trees, as an object's children and an item's visual children need not be the same: an
// item can be shown under one parent and owned by another. The set keeps an object reached both
// ways from being listed twice. A match does not end the walk, so every object of that name is
// found.
void CollectNamed(QObject& object, const QString& name, std::set<QObject*>& seen,
                  std::vector<QObject*>& found) {
  if (!seen.insert(&object).second) return;
  if (object.objectName() == name) found.push_back(&object);
  for (QObject* child : object.children()) CollectNamed(*child, name, seen, found);
  if (auto* item = qobject_cast<QQuickItem*>(&object)) {
    for (QQuickItem* child : item->childItems()) CollectNamed(*child, name, seen, found);
  }
}

// The item that shows an object: itself, or for a popup the item its content sits in.
QQuickItem* ShownItem(QObject& object) {
  if (auto* item = qobject_cast<QQuickItem*>(&object)) return item;
  if (auto* content = qvariant_cast<QQuickItem*>(object.property("contentItem"))) {
    return content->parentItem() != nullptr ? content->parentItem() : content;
  }
  return nullptr;
}

// Works for items and for objects such as popups that are shown through an item. Without such an
// item the object is told as not visible and gets no place or size.
QJsonObject Describe(QObject& object) {
  QJsonObject out;
  QQuickItem* item = ShownItem(object);
  // An item can count as visible while it is in no window, so the window is asked for too.
  const bool item_visible = item != nullptr && item->isVisible() && item->window() != nullptr;
  // The object's own property is checked besides the item's, since a closed popup may differ from
  // the item that shows it. A missing property does not count against it; the same goes for
  // enabled below.
  const QVariant visible = object.property("visible");
  out["visible"] = item_visible && (!visible.isValid() || visible.toBool());
  const QVariant enabled = object.property("enabled");
  out["enabled"] =
      (item == nullptr || item->isEnabled()) && (!enabled.isValid() || enabled.toBool());
  if (item != nullptr) {
    const QPointF origin = item->mapToGlobal(QPointF(0, 0));
    out["x"] = origin.x();
    out["y"] = origin.y();
    out["width"] = item->width();
    out["height"] = item->height();
  }
  out["text"] = HidesItsText(object) ? QString() : object.property("text").toString();
  if (QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&object)) {
    out["accessibleName"] = accessible->text(QAccessible::Name);
  }
  return out;
}

}  // namespace

// Gives null and sets the reason on any failure. The order matters: the folder is opened and held
// first, checked through that hold, and only then used for the socket.
std::unique_ptr<UiProbe> UiProbe::Start(QQuickWindow& window, const QString& path,
                                        QString& reason) {
  if (!QFileInfo(path).isAbsolute()) {
    reason = QStringLiteral("the probe's socket path is not absolute: ") + path;
    return nullptr;
  }
  const std::filesystem::path socket_path(QFile::encodeName(path).toStdString());
  const QString folder_name = QFileInfo(path).absolutePath();
  platform::HoldFailure failure = platform::HoldFailure::kNone;
  auto folder = std::make_unique<platform::HeldFile>(platform::HeldFile::Open(
      socket_path.parent_path(), platform::HeldKind::kDirectory, &failure));
  if (const QString fault = FolderFault(*folder, failure); !fault.isEmpty()) {
    reason = QStringLiteral("the probe's folder %1 is not this user's alone: %2")
                 .arg(folder_name, fault);
    return nullptr;
  }
  // The socket is made in the folder just checked, through its descriptor: a folder put in its
  // place since then is never listened in.
  const std::optional<std::string> entry = folder->EntryPath(socket_path.filename().native());
  if (!entry) {
    reason = QStringLiteral("the probe's socket path names no entry of a folder: ") + path;
    return nullptr;
  }
  std::unique_ptr<UiProbe> probe(new UiProbe(window));
  // The probe keeps the folder open because the socket's path leads through its descriptor and is
  // needed again when the server closes.
  probe->folder_ = std::move(folder);
  probe->server_ = new QLocalServer(probe.get());
  probe->server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!probe->server_->listen(QFile::decodeName(entry->c_str()))) {
    reason = probe->server_->errorString();
    return nullptr;
  }
  connect(probe->server_, &QLocalServer::newConnection, probe.get(), &UiProbe::Accept);
  return probe;
}

UiProbe::UiProbe(QQuickWindow& window) : window_(&window) {}

// The server is closed here, while the folder is still held. Left to Qt, it would be deleted as a
// child only after the probe's members, with the descriptor already gone.
UiProbe::~UiProbe() {
  if (server_ != nullptr) server_->close();
}

void UiProbe::Accept() {
  // One signal can stand for several waiting connections, so all of them are taken.
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // With the probe as context, the connection ends with it and no read reaches a deleted probe.
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { Read(*socket); });
  }
}

// One signal may bring several requests or only part of one. Each full line is answered in order,
// and an unfinished one stays in the socket until more arrives.
void UiProbe::Read(QLocalSocket& socket) {
  while (socket.canReadLine()) {
    const QByteArray line = socket.readLine(kMaxRequestBytes + 1);
    socket.write(Answer(line.trimmed()) + '\n');
  }
  // What is left has no line end yet. Beyond 4096 bytes the connection is dropped, which also
  // leads to the socket's deletion.
  if (socket.bytesAvailable() > kMaxRequestBytes) socket.abort();
}

// The first known key decides, in the order find, grab, window; for the last two its value is not
// looked at. Text that is not a JSON object reads as an empty one and ends as an unknown request.
QByteArray UiProbe::Answer(const QByteArray& request) const {
  QJsonObject out;
  const QJsonObject asked = QJsonDocument::fromJson(request).object();
  if (window_ == nullptr) {
    out["error"] = QStringLiteral("no window");
  } else if (asked.contains("find")) {
    const QString name = asked.value("find").toString();
    std::set<QObject*> seen;
    std::vector<QObject*> found;
    // An empty name would match every object that has none, so it finds nothing instead.
    if (!name.isEmpty()) CollectNamed(*window_->contentItem(), name, seen, found);
    QJsonArray items;
    for (QObject* object : found) items.append(Describe(*object));
    out["items"] = items;
  } else if (asked.contains("grab")) {
    const QImage image = window_->grabWindow();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // Base64 lets the binary image travel as a JSON string.
    out["png"] = QString::fromLatin1(png.toBase64());
  } else if (asked.contains("window")) {
    const QPoint origin = window_->mapToGlobal(QPoint(0, 0));
    out["visible"] = window_->isVisible();
    out["active"] = window_->isActive();
    out["x"] = origin.x();
    out["y"] = origin.y();
    out["width"] = window_->width();
    out["height"] = window_->height();
  } else {
    out["error"] = QStringLiteral("unknown request");
  }
  // The compact form has no line breaks, so the one added by Read marks the end of the answer.
  return QJsonDocument(out).toJson(QJsonDocument::Compact);
}

}  // namespace kivovpn::client
