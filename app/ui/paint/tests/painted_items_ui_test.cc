// The painted items in a window on an X server, in the light and the dark look: one screenshot
// per look in the build folder, probes on the grabbed window that every item painted what its
// drawing function paints, and that an item repaints only when what it shows changes.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/ui/module/app_qml_module.h"
#include "app/ui/paint/country_flag_painter.h"
#include "app/ui/paint/flag_painting.h"
#include "app/ui/paint/kivo_emblem.h"
#include "app/ui/paint/testing/painting_test_support.h"
#include "app/ui/paint/tunnel_network_painter.h"
#include "windows/runner/engine/testing/qt_test_application.h"

namespace kivovpn::app::ui {
namespace {

using engine::testing::kEventWait;
using engine::testing::RunEventLoopUntil;
using testing::Blend;
using testing::Describe;
using testing::Near;

constexpr int kFlagCount = 24;
constexpr QRgb kAccent = 0xFFF4C95D;
constexpr QRgb kTile = 0xFF101820;

QQuickItem* FindItem(QQuickItem* item, const QString& name) {
  if (!item) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = FindItem(child, name)) return found;
  }
  return nullptr;
}

// An item that counts its paints; they run on the render thread.
template <typename Item>
class Counting : public Item {
 public:
  void paint(QPainter* painter) override {
    ++paints;
    Item::paint(painter);
  }
  std::atomic<int> paints{0};
};

class PaintedItemsUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!engine::testing::RequireTestApplication()) return;
    RegisterAppQmlModule();
    view_ = std::make_unique<QQuickView>();
    view_->setResizeMode(QQuickView::SizeViewToRootObject);
    view_->setSource(QUrl::fromLocalFile(KIVOVPN_PAINTED_GALLERY));
    ASSERT_EQ(view_->status(), QQuickView::Ready)
        << (view_->errors().isEmpty() ? std::string("not ready")
                                      : view_->errors().first().toString().toStdString());
    QObject::connect(view_.get(), &QQuickWindow::frameSwapped, [this] { ++frames_; });
    view_->show();
    ASSERT_TRUE(
        RunEventLoopUntil([this] { return view_->isExposed() && frames_ > 0; }, kEventWait));
    ready_ = true;
  }

  // Asks for a frame and waits until one was shown.
  bool NextFrame() {
    const int seen = frames_;
    view_->update();
    return RunEventLoopUntil([this, seen] { return frames_ > seen; }, kEventWait);
  }

  QQuickItem* Item(const QString& name) { return FindItem(view_->rootObject(), name); }

  // The item's rectangle in the window's pixels.
  QRect PixelRect(QQuickItem* item, const QImage& image) {
    const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const double ratio = image.devicePixelRatio();
    return QRectF(scene.topLeft() * ratio, scene.size() * ratio).toAlignedRect();
  }

  // The flag's pixels on the window against PaintFlag's on the page colour, one by one.
  void ExpectFlagAsDrawn(const QImage& window, QQuickItem* item, QRgb page) {
    const QRect rect = PixelRect(item, window);
    const QString code = item->property("code").toString();
    QImage expected(rect.size(), QImage::Format_ARGB32_Premultiplied);
    expected.fill(QColor::fromRgba(page));
    {
      QPainter painter(&expected);
      PaintFlag(painter, QRectF(QPointF(0, 0), rect.size()), code);
    }
    int differing = 0;
    for (int y = 0; y < rect.height(); ++y) {
      for (int x = 0; x < rect.width(); ++x) {
        if (!Near(window.pixelColor(rect.topLeft() + QPoint(x, y)), expected.pixelColor(x, y))) {
          ++differing;
        }
      }
    }
    EXPECT_EQ(differing, 0) << code.toStdString() << " at " << rect.width() << " x "
                            << rect.height();
  }

  std::unique_ptr<QQuickView> view_;
  int frames_ = 0;
  bool ready_ = false;
};

TEST_F(PaintedItemsUiTest, EveryItemPaintsInEachLook) {
  if (!ready_) return;
  struct Look {
    bool dark;
    QRgb page;
    QRgb text;
    const char* file_name;
  };
  constexpr Look kLooks[] = {
      {false, 0xFFF3EFE6, 0xFF101820, "painted_items_light.png"},
      {true, 0xFF101820, 0xFFF3EFE6, "painted_items_dark.png"},
  };
  for (const Look& look : kLooks) {
    view_->rootObject()->setProperty("dark", look.dark);
    ASSERT_TRUE(NextFrame());
    const QImage window = view_->grabWindow();
    ASSERT_FALSE(window.isNull());
    const QString path = QStringLiteral(KIVOVPN_SCREENSHOT_FOLDER "/") + look.file_name;
    EXPECT_TRUE(window.save(path)) << path.toStdString();

    for (int i = 0; i < kFlagCount; ++i) {
      for (const QString& prefix : {QStringLiteral("smallFlag"), QStringLiteral("largeFlag")}) {
        QQuickItem* flag = Item(prefix + QString::number(i));
        ASSERT_NE(flag, nullptr) << prefix.toStdString() << i;
        ExpectFlagAsDrawn(window, flag, look.page);
      }
    }
    // Read through the flags' own reading of the code: "us" is the drawn flag, " eu " is "EU".
    EXPECT_EQ(Item("smallFlag20")->property("code").toString(), QStringLiteral("US"));
    EXPECT_EQ(Item("smallFlag23")->property("code").toString(), QStringLiteral("EU"));
    const QRect japan = PixelRect(Item("smallFlag13"), window);
    EXPECT_TRUE(Near(window.pixelColor(japan.center()), QColor::fromRgba(0xFFBC002D)));

    // The emblem in the look's text colour (its shield's side), and in the accent.
    for (const char* name : {"emblem", "largeEmblem", "accentEmblem"}) {
      QQuickItem* emblem = Item(QString::fromLatin1(name));
      ASSERT_NE(emblem, nullptr) << name;
      const QRect rect = PixelRect(emblem, window);
      const double s = std::min((rect.width() - 4) / 74.0, (rect.height() - 4) / 91.0);
      const QPoint side(static_cast<int>(rect.center().x() + 0.5 + (18 - 50) * s),
                        static_cast<int>(rect.center().y() + 0.5 + (40 - 50.5) * s));
      const QRgb colour = std::string(name) == "accentEmblem" ? kAccent : look.text;
      EXPECT_TRUE(Near(window.pixelColor(side), QColor::fromRgba(colour)))
          << name << ": " << Describe(window.pixelColor(side));
      // Outside the shield, the page.
      EXPECT_TRUE(Near(window.pixelColor(rect.topLeft()), QColor::fromRgba(look.page))) << name;
    }

    // The drawing's nodes on its tile: dark discs with the accent dot at 78 %.
    const QRect tunnel = PixelRect(Item(QStringLiteral("tunnel")), window);
    const QPoint node = tunnel.topLeft() + QPoint(static_cast<int>(0.12 * tunnel.width()),
                                                  static_cast<int>(0.27 * tunnel.height()));
    EXPECT_TRUE(Near(window.pixelColor(node), Blend(0xFF17242C, kAccent, 0.78)))
        << Describe(window.pixelColor(node));
    EXPECT_TRUE(Near(window.pixelColor(tunnel.topLeft() + QPoint(2, 2)), QColor::fromRgba(kTile)));
  }
}

TEST_F(PaintedItemsUiTest, AnItemRepaintsOnlyWhenWhatItShowsChanges) {
  if (!ready_) return;
  Counting<CountryFlagPainter> flag;
  Counting<KivoEmblem> emblem;
  Counting<TunnelNetworkPainter> tunnel;
  flag.setCode(QStringLiteral("FR"));
  struct Case {
    const char* item;
    QQuickPaintedItem* painted;
    std::atomic<int>* paints;
    std::function<void()> same;     // gives what it already shows, written otherwise
    std::function<void()> changed;  // gives something new
  };
  const Case kCases[] = {
      {"flag", &flag, &flag.paints, [&] { flag.setCode(QStringLiteral(" fr ")); },
       [&] { flag.setCode(QStringLiteral("it")); }},
      {"emblem", &emblem, &emblem.paints, [&] { emblem.setColor(QColor(Qt::black)); },
       [&] { emblem.setColor(QColor::fromRgba(kAccent)); }},
      {"tunnel", &tunnel, &tunnel.paints, [&] { tunnel.setAccent(QColor::fromRgba(kAccent)); },
       [&] { tunnel.setAccent(QColor(Qt::white)); }},
  };
  for (const Case& c : kCases) {
    c.painted->setSize(QSizeF(60, 40));
    c.painted->setParentItem(view_->contentItem());
    ASSERT_TRUE(RunEventLoopUntil([&] { return *c.paints == 1; }, kEventWait)) << c.item;
    c.same();
    ASSERT_TRUE(NextFrame());
    ASSERT_TRUE(NextFrame());
    EXPECT_EQ(*c.paints, 1) << c.item;
    c.changed();
    EXPECT_TRUE(RunEventLoopUntil([&] { return *c.paints == 2; }, kEventWait)) << c.item;
  }
  // The items go before the window that shows them.
  for (const Case& c : kCases) c.painted->setParentItem(nullptr);
}

}  // namespace
}  // namespace kivovpn::app::ui
