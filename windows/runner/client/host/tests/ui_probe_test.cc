// The automation probe over a real socket: what it tells of named items, the window's frame it
// hands out, and the folders it refuses to listen in.
#include "windows/runner/client/host/ui_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLocalSocket>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "windows/runner/engine/testing/qt_test_application.h"
#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::client {
namespace {

namespace fs = std::filesystem;

// One request over the socket, as another process would send it.
QJsonObject Ask(const QString& path, const QByteArray& request) {
  QLocalSocket socket;
  socket.connectToServer(path);
  // No connection gives an empty object, which the tests also use as the sign that nothing listens
  // at a path.
  if (!socket.waitForConnected(1000)) return {};
  socket.write(request + '\n');
  QByteArray answer;
  // The probe answers on this same thread, so its events must be run while waiting; a blocking
  // read would never see an answer. The line end marks the answer as complete.
  engine::testing::RunEventLoopUntil(
      [&] {
        answer += socket.readAll();
        return answer.endsWith('\n');
      },
      engine::testing::kEventWait);
  // An answer cut short by the timeout is not valid JSON and also comes out as an empty object.
  return QJsonDocument::fromJson(answer).object();
}

// Each test gets a shown 200x150 window with two items of the same name, one visible and one
// hidden and disabled, and a private folder for the socket. The probe itself is started by the
// tests, as some change the folder first.
class UiProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!engine::testing::RequireTestApplication()) GTEST_SKIP();
    window_ = std::make_unique<QQuickWindow>();
    folder_ = root_.path() / "probe";
    fs::create_directory(folder_);
    // The mode is set outright because the one a new folder gets depends on the umask, and the
    // probe accepts exactly 0700.
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
    window_->resize(200, 150);
    item_ = new QQuickItem(window_->contentItem());
    item_->setObjectName("target");
    item_->setPosition({10, 20});
    item_->setSize({30, 40});
    item_->setProperty("text", QStringLiteral("Protégé"));
    // Shares the name of the first item, so a search has to return both and not stop at the first
    // or leave out hidden ones.
    hidden_ = new QQuickItem(window_->contentItem());
    hidden_->setObjectName("target");
    hidden_->setVisible(false);
    hidden_->setEnabled(false);
    window_->show();
    // The place on the screen and the grabbed frame are only meaningful once the window system has
    // shown the window.
    ASSERT_TRUE(engine::testing::RunEventLoopUntil([this] { return window_->isExposed(); },
                                                   engine::testing::kEventWait));
  }

  QString SocketPath() const { return QString::fromStdString((folder_ / "probe.socket").string()); }

  platform::TempRoot root_;
  fs::path folder_;
  std::unique_ptr<QQuickWindow> window_;
  // Both items are children of the window's content item and are deleted with the window, so these
  // pointers own nothing.
  QQuickItem* item_ = nullptr;
  QQuickItem* hidden_ = nullptr;
};

TEST_F(UiProbeTest, TellsEachNamedItemWhereAndWhatItShows) {
  QString reason;
  const std::unique_ptr<UiProbe> probe = UiProbe::Start(*window_, SocketPath(), reason);
  ASSERT_TRUE(probe) << reason.toStdString();
  struct stat status {};
  ASSERT_EQ(::stat(SocketPath().toLocal8Bit().constData(), &status), 0);
  // The mask covers the group's and others' bits: the socket file may be opened by its owner
  // alone.
  EXPECT_EQ(status.st_mode & 077, 0u);

  const QJsonArray items = Ask(SocketPath(), R"({"find":"target"})")["items"].toArray();
  ASSERT_EQ(items.size(), 2);
  // The order of the two answers is not part of what is tested, so they are told apart by their
  // visibility.
  const QJsonObject shown =
      items[0]["visible"].toBool() ? items[0].toObject() : items[1].toObject();
  const QJsonObject other =
      items[0]["visible"].toBool() ? items[1].toObject() : items[0].toObject();
  // The probe gives places on the screen, so an item at 10, 20 is expected that far from the
  // window's own origin.
  const QPoint origin = window_->mapToGlobal(QPoint(0, 0));
  EXPECT_TRUE(shown["enabled"].toBool());
  EXPECT_EQ(shown["x"].toDouble(), origin.x() + 10);
  EXPECT_EQ(shown["y"].toDouble(), origin.y() + 20);
  EXPECT_EQ(shown["width"].toDouble(), 30);
  EXPECT_EQ(shown["height"].toDouble(), 40);
  EXPECT_EQ(shown["text"].toString(), QStringLiteral("Protégé"));
  EXPECT_FALSE(other["visible"].toBool());
  EXPECT_FALSE(other["enabled"].toBool());
  EXPECT_TRUE(Ask(SocketPath(), R"({"find":"nothing"})")["items"].toArray().isEmpty());
  // The probe only reports. A request to click has none of the keys it knows and is answered with
  // an error.
  EXPECT_TRUE(Ask(SocketPath(), R"({"click":"target"})").contains("error"));

  // The frame is in device pixels: at a ratio of 2 the 200x150 window gives an image of 400x300.
  const QImage frame = QImage::fromData(
      QByteArray::fromBase64(Ask(SocketPath(), R"({"grab":true})")["png"].toString().toLatin1()),
      "PNG");
  EXPECT_EQ(frame.size(), window_->size() * window_->devicePixelRatio());
}

TEST_F(UiProbeTest, NeverTellsTheTextOfAFieldThatHidesIt) {
  // Real fields of each echo mode, the sign-in's kind (a TextField) among them.
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(R"(
    import QtQuick
    import QtQuick.Templates as T
    Column {
      TextInput { objectName: "normal"; width: 100; height: 20 }
      T.TextField { objectName: "password"; width: 100; height: 20; echoMode: TextInput.Password }
      TextInput { objectName: "noEcho"; width: 100; height: 20; echoMode: TextInput.NoEcho }
      TextInput {
        objectName: "onEdit"; width: 100; height: 20; echoMode: TextInput.PasswordEchoOnEdit
      }
    })",
                    QUrl());
  std::unique_ptr<QObject> fields(component.create());
  ASSERT_TRUE(fields) << component.errorString().toStdString();
  // The parent item puts the fields into the window, without which they could not take focus, be
  // visible or be found by the probe. It does not take ownership, so they are still deleted
  // through the pointer above.
  qobject_cast<QQuickItem*>(fields.get())->setParentItem(window_->contentItem());

  const QString secret = QStringLiteral("s3cr3t-Pa55");
  struct Case {
    QString name;
    // Whether the probe may give out the text of this field.
    bool told;
  };
  const std::vector<Case> cases = {
      {"normal", true}, {"password", false}, {"noEcho", false}, {"onEdit", false}};
  for (const Case& c : cases) {
    auto* field = fields->findChild<QQuickItem*>(c.name);
    ASSERT_NE(field, nullptr) << c.name.toStdString();
    // Typed through the window, as the X server hands keys to the focused field.
    field->forceActiveFocus();
    for (const QChar character : secret) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(character));
      QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(character));
      QGuiApplication::sendEvent(window_.get(), &press);
      QGuiApplication::sendEvent(window_.get(), &release);
    }
    // Makes sure that the field really holds the text. Otherwise an empty answer from the probe
    // would prove nothing.
    ASSERT_EQ(field->property("text").toString(), secret) << c.name.toStdString();
  }

  QString reason;
  const std::unique_ptr<UiProbe> probe = UiProbe::Start(*window_, SocketPath(), reason);
  ASSERT_TRUE(probe) << reason.toStdString();
  for (const Case& c : cases) {
    // The pieces join to a request such as {"find":"password"}.
    const QJsonObject answer = Ask(SocketPath(), R"({"find":")" + c.name.toUtf8() + R"("})");
    const QJsonArray items = answer["items"].toArray();
    ASSERT_EQ(items.size(), 1) << c.name.toStdString();
    const QJsonObject item = items[0].toObject();
    EXPECT_EQ(item["text"].toString(), c.told ? secret : QString()) << c.name.toStdString();
    // Searches the whole answer, so the text may not slip out under another key either, such as
    // the accessible name.
    EXPECT_EQ(QJsonDocument(answer).toJson().contains(secret.toUtf8()), c.told)
        << c.name.toStdString();
    // The rest of what the probe tells is kept.
    EXPECT_TRUE(item["visible"].toBool()) << c.name.toStdString();
    EXPECT_TRUE(item["enabled"].toBool()) << c.name.toStdString();
    EXPECT_EQ(item["width"].toDouble(), 100) << c.name.toStdString();
    EXPECT_EQ(item["height"].toDouble(), 20) << c.name.toStdString();
  }
}

TEST_F(UiProbeTest, ListensOnlyInAFolderOfItsUserAlone) {
  QString reason;
  // This is mode 0750: the group can list and enter the folder but not write to it, and that is
  // already too much.
  fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  EXPECT_FALSE(UiProbe::Start(*window_, SocketPath(), reason));
  EXPECT_FALSE(fs::exists(folder_ / "probe.socket"));
  // A relative path is refused for its form, before any folder is opened.
  EXPECT_FALSE(UiProbe::Start(*window_, QStringLiteral("relative/probe.socket"), reason));
  fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
  // Giving a folder away needs a privileged process, so this test has to run as root. The mode is
  // right again by now, which leaves the owner as the only reason to refuse.
  ASSERT_EQ(::chown(folder_.c_str(), 12345, 12345), 0);
  EXPECT_FALSE(UiProbe::Start(*window_, SocketPath(), reason));
}

TEST_F(UiProbeTest, RefusesEveryFolderButItsUsersOwnWithMode0700) {
  // A link to a good folder, and a file where the folder should be.
  const fs::path linked = root_.path() / "linked";
  fs::create_directory_symlink(folder_, linked);
  const fs::path file = root_.path() / "file";
  { std::ofstream(file) << "x"; }
  // Mode and owner are applied to the real folder in every case, also where the path goes through
  // the link or the file. Those two are therefore refused for what they are, with the permissions
  // in order. Owner 0 stands for the user running the test.
  struct Case {
    std::string name;
    fs::path folder;
    ::mode_t mode;
    uint32_t owner;
    bool served;
  };
  // The mode must match exactly, not just be strict enough: 01700 and 0500 let nobody else in and
  // are refused all the same. The good case shows that the same folder is served once everything
  // fits.
  const std::vector<Case> cases = {
      {"group may enter", folder_, 0710, 0, false},
      {"others may enter", folder_, 0701, 0, false},
      {"open to all", folder_, 0777, 0, false},
      {"sticky", folder_, 01700, 0, false},
      {"narrower than 0700", folder_, 0500, 0, false},
      {"another owner", folder_, 0700, 12345, false},
      {"a link to it", linked, 0700, 0, false},
      {"a file", file, 0700, 0, false},
      {"its user's own, 0700", folder_, 0700, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are set anew each time, so no case depends on what the one before left behind.
    ASSERT_EQ(::chown(folder_.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), c.mode), 0);
    const QString path = QString::fromStdString((c.folder / "probe.socket").string());
    QString reason;
    std::unique_ptr<UiProbe> probe = UiProbe::Start(*window_, path, reason);
    EXPECT_EQ(probe != nullptr, c.served) << reason.toStdString();
    if (c.served) {
      // Served at the path asked for, and gone with the probe.
      EXPECT_TRUE(Ask(path, R"({"window":true})")["visible"].toBool());
      // Destroying the probe closes its server, which takes the socket file away.
      probe.reset();
      EXPECT_FALSE(fs::exists(folder_ / "probe.socket"));
      continue;
    }
    // The refusal names the folder, and nothing listens there.
    EXPECT_TRUE(reason.contains(QString::fromStdString(c.folder.string()))) << reason.toStdString();
    // Looks in the real folder even for the linked path, since a socket made through the link
    // would turn up there.
    EXPECT_FALSE(fs::exists(folder_ / "probe.socket"));
    EXPECT_TRUE(Ask(path, R"({"window":true})").isEmpty());
  }
}

}  // namespace
}  // namespace kivovpn::client
