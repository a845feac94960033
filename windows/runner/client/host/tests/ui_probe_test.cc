// The automation probe over a real socket: what it tells of named items, the window's frame it
// hands out, and the folders it refuses to listen in.
#include "windows/runner/client/host/ui_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QQuickItem>
#include <QQuickWindow>
#include <filesystem>

#include "windows/runner/engine/testing/qt_test_application.h"
#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::client {
namespace {

namespace fs = std::filesystem;

// One request over the socket, as another process would send it.
QJsonObject Ask(const QString& path, const QByteArray& request) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(1000)) return {};
  socket.write(request + '\n');
  QByteArray answer;
  engine::testing::RunEventLoopUntil(
      [&] {
        answer += socket.readAll();
        return answer.endsWith('\n');
      },
      engine::testing::kEventWait);
  return QJsonDocument::fromJson(answer).object();
}

class UiProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!engine::testing::RequireTestApplication()) GTEST_SKIP();
    window_ = std::make_unique<QQuickWindow>();
    folder_ = root_.path() / "probe";
    fs::create_directory(folder_);
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
    window_->resize(200, 150);
    item_ = new QQuickItem(window_->contentItem());
    item_->setObjectName("target");
    item_->setPosition({10, 20});
    item_->setSize({30, 40});
    item_->setProperty("text", QStringLiteral("Protégé"));
    hidden_ = new QQuickItem(window_->contentItem());
    hidden_->setObjectName("target");
    hidden_->setVisible(false);
    hidden_->setEnabled(false);
    window_->show();
    ASSERT_TRUE(engine::testing::RunEventLoopUntil([this] { return window_->isExposed(); },
                                                   engine::testing::kEventWait));
  }

  QString SocketPath() const { return QString::fromStdString((folder_ / "probe.socket").string()); }

  platform::TempRoot root_;
  fs::path folder_;
  std::unique_ptr<QQuickWindow> window_;
  QQuickItem* item_ = nullptr;
  QQuickItem* hidden_ = nullptr;
};

TEST_F(UiProbeTest, TellsEachNamedItemWhereAndWhatItShows) {
  QString reason;
  const std::unique_ptr<UiProbe> probe = UiProbe::Start(*window_, SocketPath(), reason);
  ASSERT_TRUE(probe) << reason.toStdString();
  struct stat status {};
  ASSERT_EQ(::stat(SocketPath().toLocal8Bit().constData(), &status), 0);
  EXPECT_EQ(status.st_mode & 077, 0u);

  const QJsonArray items = Ask(SocketPath(), R"({"find":"target"})")["items"].toArray();
  ASSERT_EQ(items.size(), 2);
  const QJsonObject shown =
      items[0]["visible"].toBool() ? items[0].toObject() : items[1].toObject();
  const QJsonObject other =
      items[0]["visible"].toBool() ? items[1].toObject() : items[0].toObject();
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
  EXPECT_TRUE(Ask(SocketPath(), R"({"click":"target"})").contains("error"));

  const QImage frame = QImage::fromData(
      QByteArray::fromBase64(Ask(SocketPath(), R"({"grab":true})")["png"].toString().toLatin1()),
      "PNG");
  EXPECT_EQ(frame.size(), window_->size() * window_->devicePixelRatio());
}

TEST_F(UiProbeTest, ListensOnlyInAFolderOfItsUserAlone) {
  QString reason;
  fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  EXPECT_FALSE(UiProbe::Start(*window_, SocketPath(), reason));
  EXPECT_FALSE(fs::exists(folder_ / "probe.socket"));
  EXPECT_FALSE(UiProbe::Start(*window_, QStringLiteral("relative/probe.socket"), reason));
  fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_EQ(::chown(folder_.c_str(), 12345, 12345), 0);
  EXPECT_FALSE(UiProbe::Start(*window_, SocketPath(), reason));
}

}  // namespace
}  // namespace kivovpn::client
