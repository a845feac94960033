// The shell's building blocks on an X server, each in a small QML fixture with the real look and
// texts: where the page frame and the notice card put their controls at the width thresholds, what
// assistive technology sees of the notice, the section entry and the brand, the sidebar's own
// colour in both looks, the embedded icon font and the snack-bar host. Any QML warning fails.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRawFont>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "app/texts/engine_texts.h"
#include "app/ui/engine_look.h"
#include "app/ui/module/app_qml_module.h"
#include "app/ui/testing/accessibility_recorder.h"
#include "app/ui/testing/fake_system_color_scheme.h"
#include "app/ui/theme.h"
#include "app/ui/ui_environment.h"
#include "windows/runner/engine/testing/qt_test_application.h"

namespace kivovpn::app::ui {
namespace {

using engine::testing::kEventWait;
using engine::testing::RunEventLoopUntil;

using app::testing::AccessibilityRecorder;

bool Near(QColor seen, QColor expected) {
  return std::abs(seen.red() - expected.red()) <= 2 &&
         std::abs(seen.green() - expected.green()) <= 2 &&
         std::abs(seen.blue() - expected.blue()) <= 2;
}

class ShellBlocksUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The renderer every machine has, so shots and probes are the same everywhere.
    qputenv("QT_QUICK_BACKEND", "software");
    // Assistive technology listens only if the process's session bus says so from the start.
    if (QGuiApplication::instance() == nullptr) AccessibilityRecorder::ActivateForProcess();
    // From here any QML warning fails the test.
    ASSERT_TRUE(engine::testing::RequireTestApplication());
    environment_ = std::make_unique<UiEnvironment>();
    environment_->setTextScale(1);
    theme_ = std::make_unique<Theme>(scheme_, *environment_);
    theme_->SetLocale(AppLocale{"fr", "", ""});
    engine_ = std::make_unique<QQmlEngine>();
    RegisterAppQmlModule();
    texts_ = ProvideTexts(
        *engine_, [](std::exception_ptr) { ADD_FAILURE() << "a text failed"; },
        [] { return QStringLiteral("fr-FR"); });
    ProvideLook(*engine_, *theme_, *environment_);
    window_ = std::make_unique<QQuickWindow>();
  }

  void TearDown() override {
    root_.reset();
    window_.reset();
    engine_.reset();
  }

  // Shows `body` (QML under the look's and the texts' imports) as the window's content.
  void Show(const QString& body, QSize size) {
    QQmlComponent component(engine_.get());
    component.setData((QStringLiteral("import QtQuick\nimport KivoVpn.App\n") + body).toUtf8(),
                      QUrl());
    root_.reset(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_NE(root_, nullptr) << component.errorString().toStdString();
    root_->setParentItem(window_->contentItem());
    root_->setSize(size);
    window_->resize(size);
    window_->show();
    ASSERT_TRUE(RunEventLoopUntil([this] { return window_->isExposed(); }, kEventWait));
    Settle();
  }

  // Positioners and text layout run when the window is polished; a grab polishes and draws now.
  void Settle() {
    QCoreApplication::processEvents();
    ASSERT_FALSE(window_->grabWindow().isNull());
  }

  QQuickItem* Find(const char* name) const {
    auto* item = root_ ? root_->findChild<QQuickItem*>(QString::fromLatin1(name)) : nullptr;
    EXPECT_NE(item, nullptr) << name;
    return item;
  }

  QRectF Rect(const char* name) const {
    QQuickItem* item = Find(name);
    return item ? item->mapRectToScene(QRectF(0, 0, item->width(), item->height())) : QRectF();
  }

  // The one item named `child` inside the item named `parent`.
  QRectF RectIn(const char* parent, const char* child) const {
    QQuickItem* outer = Find(parent);
    const QList<QQuickItem*> found =
        outer ? outer->findChildren<QQuickItem*>(QString::fromLatin1(child)) : QList<QQuickItem*>();
    EXPECT_EQ(found.size(), 1) << parent << " " << child;
    if (found.size() != 1) return {};
    return found[0]->mapRectToScene(QRectF(0, 0, found[0]->width(), found[0]->height()));
  }

  testing::FakeSystemColorScheme scheme_;
  std::unique_ptr<UiEnvironment> environment_;
  std::unique_ptr<Theme> theme_;
  std::unique_ptr<QQmlEngine> engine_;
  Texts* texts_ = nullptr;
  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<QQuickItem> root_;
};

// The trailing control stands beside the header when the page is wide enough for it, an icon
// button needing less room than any other control, both times the text scale.
TEST_F(ShellBlocksUiTest, PageFramePutsTheTrailingControlBesideOrUnder) {
  struct Case {
    int width;
    double scale;
    bool icon_button;
    bool beside;
    double padding;
  };
  constexpr Case kCases[] = {
      {500, 1, true, true, 16},  {500, 1, false, false, 16}, {720, 2, true, true, 16},
      {719, 2, true, false, 16}, {760, 1, false, true, 24},  {759, 1, false, true, 16},
  };
  const QString icon = QStringLiteral(
      "IconButton { objectName: 'trailing'; iconName: 'refresh'; toolTip: 'Actualiser' }");
  const QString text =
      QStringLiteral("TextButton { objectName: 'trailing'; text: 'Ouvrir le support' }");
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.width << " px at " << c.scale
                                      << (c.icon_button ? ", icon button" : ", text button"));
    environment_->setTextScale(c.scale);
    Show(QStringLiteral("PageLayout { title: 'Emplacements'; subtitle: 'Choisissez un pays'; "
                        "trailing: %1\nRectangle { width: 10; height: 10 } }")
             .arg(c.icon_button ? icon : text),
         QSize(c.width, 600));
    const QRectF bar = Rect("pageAccentBar");
    const QRectF subtitle = Rect("pageSubtitle");
    const QRectF trailing = Rect("trailing");
    EXPECT_DOUBLE_EQ(bar.left(), c.padding);
    EXPECT_DOUBLE_EQ(bar.top(), c.padding);
    EXPECT_LE(trailing.right(), c.width - c.padding + 0.5);
    if (c.beside) {
      EXPECT_LT(trailing.top(), subtitle.bottom());
      EXPECT_GE(trailing.left(), Rect("pageTitle").right() + 24 - 0.5);
      EXPECT_NEAR(trailing.right(), c.width - c.padding, 0.5);
    } else {
      EXPECT_NEAR(trailing.top(), subtitle.bottom() + 12, 0.5);
      EXPECT_NEAR(trailing.left(), bar.left(), 0.5);
    }
    // The body starts 20 below the whole header, trailing control included.
    EXPECT_NEAR(Rect("pageBody").top(), std::max(subtitle.bottom(), trailing.bottom()) + 20, 0.5);
  }
}

// The page frame is a scrolling view: a body taller than the window scrolls inside it; a centred
// frame with a short body keeps it in the middle of the visible height.
TEST_F(ShellBlocksUiTest, PageFrameScrollsOrCentresItsBody) {
  Show(
      QStringLiteral("Item { PageLayout { objectName: 'tall'; width: 600; height: 400; "
                     "title: 'Diagnostic'; Rectangle { width: 10; height: 900 } }\n"
                     "PageLayout { objectName: 'centred'; x: 600; width: 600; height: 400; "
                     "centred: true; title: 'Diagnostic'; Rectangle { width: 10; height: 10 } } }"),
      QSize(1200, 400));
  QQuickItem* tall = Find("tall");
  EXPECT_GT(tall->property("contentHeight").toDouble(), 900);
  const QRectF centred = Rect("centred");
  const QList<QQuickItem*> titles = Find("centred")->findChildren<QQuickItem*>("pageTitle");
  ASSERT_EQ(titles.size(), 1);
  const QRectF title = titles[0]->mapRectToScene(QRectF(0, 0, titles[0]->width(), 1));
  const QList<QQuickItem*> bodies = Find("centred")->findChildren<QQuickItem*>("pageBody");
  ASSERT_EQ(bodies.size(), 1);
  const QRectF body = bodies[0]->mapRectToScene(QRectF(0, 0, 1, bodies[0]->height()));
  EXPECT_NEAR(title.top() - centred.top(), centred.bottom() - body.bottom(), 1);
  EXPECT_GT(title.top() - centred.top(), 100);
}

// The notice card's action stands beside its text from 660 pixels times the text scale, under
// the message below that; a card without an action has no button.
TEST_F(ShellBlocksUiTest, NoticeCardPutsItsActionBesideOrUnder) {
  struct Case {
    double scale;
    int width;
    bool beside;
  };
  constexpr Case kCases[] = {{1, 659, false}, {1, 660, true}, {1.5, 989, false}, {1.5, 990, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.width << " px at " << c.scale);
    environment_->setTextScale(c.scale);
    Show(QStringLiteral("Item { NoticeCard { objectName: 'card'; width: %1; iconName: 'person'; "
                        "title: 'Vérification du compte'; "
                        "message: 'Votre session est conservée. Réessayez sa vérification.'; "
                        "actionLabel: 'Réessayer' } }")
             .arg(c.width),
         QSize(c.width + 20, 400));
    const QRectF card = Rect("card");
    const QRectF message = Rect("noticeMessage");
    const QRectF action = Rect("noticeAction");
    ASSERT_TRUE(Find("noticeAction")->isVisible());
    if (c.beside) {
      EXPECT_LT(action.top(), message.bottom());
      EXPECT_GE(action.left(), message.right() + 16 - 0.5);
    } else {
      EXPECT_NEAR(action.top(), message.bottom() + 8, 0.5);
      EXPECT_NEAR(action.left(), message.left(), 0.5);
    }
    EXPECT_LE(action.right(), card.right() - 16 + 0.5);
    EXPECT_LE(action.bottom(), card.bottom() - 16 + 0.5);
  }
  environment_->setTextScale(1);
  Show(QStringLiteral("Item { NoticeCard { objectName: 'card'; width: 500; "
                      "title: 'Une nouvelle version est disponible.' } }"),
       QSize(520, 200));
  EXPECT_FALSE(Find("noticeAction")->isVisible());
  EXPECT_NEAR(Rect("card").bottom(), Rect("noticeTitle").bottom() + 16, 0.5);
}

// A notice is a live region: a changed message reaches assistive technology as a new name.
TEST_F(ShellBlocksUiTest, NoticeCardAnnouncesAChangedMessage) {
  Show(QStringLiteral("Item { NoticeCard { objectName: 'card'; width: 500; "
                      "title: 'Vérification du compte'; message: 'Réessayer' } }"),
       QSize(520, 200));
  AccessibilityRecorder recorder;
  QQuickItem* card = Find("card");
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(card);
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->role(), QAccessible::AlertMessage);
  card->setProperty("message", QStringLiteral("Plus tard"));
  const std::vector<QString> announced = recorder.NamesAnnounced(card);
  ASSERT_FALSE(announced.empty());
  EXPECT_EQ(announced.back().toStdString(), "Vérification du compte\nPlus tard");
  EXPECT_EQ(face->text(QAccessible::Name).toStdString(), "Vérification du compte\nPlus tard");
}

// Right to left, the page frame's bar and title and the notice's text start at the right; the
// trailing control and the action stand at the left beside them, at the right under them.
TEST_F(ShellBlocksUiTest, BlocksMirrorRightToLeft) {
  Show(QStringLiteral(R"(Item {
    LayoutMirroring.enabled: true
    LayoutMirroring.childrenInherit: true
    PageLayout {
        objectName: "beside"; width: 500; height: 200; title: "Emplacements"
        trailing: IconButton { objectName: "refresh"; iconName: "refresh"; toolTip: "Actualiser" }
    }
    PageLayout {
        objectName: "under"; y: 200; width: 300; height: 200; title: "Emplacements"
        trailing: IconButton { objectName: "refresh"; iconName: "refresh"; toolTip: "Actualiser" }
    }
    NoticeCard {
        objectName: "wideCard"; y: 400; width: 700; title: "Vérification du compte"
        message: "Votre session est conservée."; actionLabel: "Réessayer"
    }
    NoticeCard {
        objectName: "narrowCard"; y: 550; width: 600; title: "Vérification du compte"
        message: "Votre session est conservée."; actionLabel: "Réessayer"
    }
    SidebarPanel { objectName: "panel"; x: 500; width: 220; height: 200 }
})"),
       QSize(720, 720));
  EXPECT_NEAR(RectIn("beside", "pageAccentBar").right(), 500 - 16, 0.5);
  EXPECT_NEAR(RectIn("beside", "refresh").left(), 16, 0.5);
  EXPECT_LE(RectIn("beside", "refresh").right() + 24, RectIn("beside", "pageTitle").left() + 0.5);
  EXPECT_NEAR(RectIn("under", "refresh").right(), 300 - 16, 0.5);
  EXPECT_GT(RectIn("under", "refresh").top(), RectIn("under", "pageTitle").bottom());
  EXPECT_NEAR(RectIn("wideCard", "noticeAction").left(), 16, 0.5);
  EXPECT_LE(RectIn("wideCard", "noticeAction").right() + 16,
            RectIn("wideCard", "noticeMessage").left() + 0.5);
  EXPECT_NEAR(RectIn("narrowCard", "noticeAction").right(),
              RectIn("narrowCard", "noticeMessage").right(), 0.5);
  EXPECT_GT(RectIn("narrowCard", "noticeAction").top(),
            RectIn("narrowCard", "noticeMessage").bottom());
  // The caption stands at the sidebar's start side, its rule first.
  EXPECT_NEAR(RectIn("panel", "sidebarCaptionRule").right(), 720 - 16, 0.5);
  EXPECT_LE(RectIn("panel", "sidebarCaption").right() + 9,
            RectIn("panel", "sidebarCaptionRule").left() + 0.5);
}

// A section entry reports whether it is the chosen one, is at least 46 high and shows its
// translated label as its tooltip.
TEST_F(ShellBlocksUiTest, NavItemReportsSelectedAndShowsItsLabelAsTooltip) {
  texts_->SetLanguageChoice(AppLanguage::kEnglish);
  Show(QStringLiteral("SidebarPanel { "
                      "NavItem { objectName: 'connection'; width: 180; label: 'Connexion'; "
                      "iconName: 'power_settings_new'; selected: true }\n"
                      "NavItem { objectName: 'locations'; width: 180; label: 'Emplacements'; "
                      "iconName: 'public' } }"),
       QSize(220, 400));
  const AccessibilityRecorder recorder;
  for (const auto& [name, label, selected] : {std::tuple{"connection", "Connection", true},
                                              std::tuple{"locations", "Locations", false}}) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(Find(name));
    ASSERT_NE(face, nullptr) << name;
    EXPECT_EQ(face->state().selected, selected) << name;
    EXPECT_TRUE(face->state().selectable) << name;
    EXPECT_EQ(face->text(QAccessible::Name).toStdString(), label) << name;
    EXPECT_GE(Rect(name).height(), 46) << name;
  }
  Find("locations")->setProperty("selected", true);
  Find("connection")->setProperty("selected", false);
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(Find("locations"))->state().selected);
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(Find("connection"))->state().selected);

  QTest::mouseMove(window_.get(), Rect("locations").center().toPoint());
  QObject* tip = nullptr;
  RunEventLoopUntil(
      [&] {
        for (QObject* object : Find("locations")->findChildren<QObject*>()) {
          if (object->inherits("QQuickToolTip") && object->property("visible").toBool()) {
            tip = object;
          }
        }
        return tip != nullptr;
      },
      kEventWait);
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->property("text").toString().toStdString(), "Locations");
}

// Assistive technology sees the brand as one picture named "KivoVPN", with nothing inside.
TEST_F(ShellBlocksUiTest, BrandIsOneImageNamedKivoVpn) {
  Show(QStringLiteral("Item { KivoBrand { objectName: 'brand'; width: 200 } }"), QSize(220, 60));
  const AccessibilityRecorder recorder;
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(Find("brand"));
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->role(), QAccessible::Graphic);
  EXPECT_EQ(face->text(QAccessible::Name), QStringLiteral("KivoVPN"));
  EXPECT_EQ(face->childCount(), 0);
}

// The brand's name keeps its size at any text scale and shrinks only to fit a narrow space.
TEST_F(ShellBlocksUiTest, BrandNameKeepsItsSizeAndShrinksToFit) {
  Show(QStringLiteral("Item { KivoBrand { objectName: 'brand'; width: 200 }\n"
                      "KivoBrand { objectName: 'narrow'; y: 40; width: 80 } }"),
       QSize(220, 100));
  QQuickItem* name = Find("brand")->findChild<QQuickItem*>("brandName");
  const double at_one = name->property("contentWidth").toDouble();
  EXPECT_GT(at_one, 60);
  environment_->setTextScale(2);
  Settle();
  EXPECT_DOUBLE_EQ(name->property("contentWidth").toDouble(), at_one);
  QQuickItem* narrow = Find("narrow")->findChild<QQuickItem*>("brandName");
  EXPECT_LE(narrow->property("contentWidth").toDouble(), narrow->width() + 0.5);
}

// The sidebar keeps its dark ground in the light and the dark look, beside a page that follows
// the theme; one shot of the blocks per look.
TEST_F(ShellBlocksUiTest, SidebarKeepsItsColourInBothLooks) {
  Show(QStringLiteral(R"(ThemeRoot {
    SidebarPanel {
        objectName: "sidebar"
        width: 220
        height: parent.height
        NavItem { width: 188; label: "Connexion"; iconName: "power_settings_new"; selected: true }
        NavItem { width: 188; label: "Emplacements"; iconName: "public" }
        NavItem { width: 188; label: "Appareils"; iconName: "devices" }
        SidebarDivider { width: 188 }
        NavItem { width: 188; label: "Réglages"; iconName: "settings" }
        NavItem { width: 188; label: "Diagnostic"; iconName: "bug_report" }
    }
    PageLayout {
        objectName: "page"
        x: 220
        width: parent.width - 220
        height: parent.height
        title: "Emplacements"
        subtitle: "Choisissez un pays"
        trailing: IconButton { iconName: "refresh"; toolTip: "Actualiser" }
        NoticeCard {
            width: parent.width
            iconName: "person"
            title: "Vérification du compte"
            message: "Votre session est conservée. Réessayez sa vérification."
            actionLabel: "Réessayer"
        }
    }
})"),
       QSize(900, 520));
  struct Look {
    Theme::Mode mode;
    QColor page;
    const char* file_name;
  };
  const Look looks[] = {{Theme::Mode::Light, QColor(0xF3, 0xEF, 0xE6), "shell_blocks_light.png"},
                        {Theme::Mode::Dark, QColor(0x10, 0x18, 0x20), "shell_blocks_dark.png"}};
  for (const Look& look : looks) {
    theme_->setMode(look.mode);
    Settle();
    const QImage image = window_->grabWindow();
    ASSERT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(QStringLiteral(KIVOVPN_SCREENSHOT_FOLDER "/") + look.file_name));
    const double ratio = image.devicePixelRatio();
    const auto at = [&](double x, double y) {
      return image.pixelColor(static_cast<int>(x * ratio), static_cast<int>(y * ratio));
    };
    const QColor sidebar = at(4, 500);
    EXPECT_TRUE(Near(sidebar, QColor(0x10, 0x18, 0x20)))
        << look.file_name << " " << sidebar.name().toStdString();
    const QColor page = at(890, 500);
    EXPECT_TRUE(Near(page, look.page)) << look.file_name << " " << page.name().toStdString();
  }
}

// Every icon the screens name has its glyph in the embedded font; an unknown name draws nothing.
TEST_F(ShellBlocksUiTest, IconNamesHaveGlyphsInTheEmbeddedFont) {
  QFile file(QStringLiteral(":/kivovpn/ui/icons/MaterialIcons-Regular.ttf"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QRawFont font(file.readAll(), 24);
  ASSERT_TRUE(font.isValid());
  Show(QStringLiteral("Item { Icon { objectName: 'known'; name: 'person' }\n"
                      "Icon { objectName: 'unknown'; name: 'no_such_icon' } }"),
       QSize(100, 100));
  const QVariantMap glyphs = Find("known")->property("glyphs").toMap();
  EXPECT_GT(glyphs.size(), 10);
  for (auto it = glyphs.begin(); it != glyphs.end(); ++it) {
    EXPECT_TRUE(font.supportsCharacter(it.value().toUInt())) << it.key().toStdString();
  }
  EXPECT_EQ(Find("known")->property("font").value<QFont>().family(), font.familyName());
  EXPECT_EQ(Find("unknown")->property("text").toString(), QString());
}

// The snack-bar host shows one translated message at a time, the newest, and takes it away after
// its time.
TEST_F(ShellBlocksUiTest, SnackBarHostShowsTheNewestMessageForAWhile) {
  texts_->SetLanguageChoice(AppLanguage::kEnglish);
  Show(QStringLiteral("Item { SnackBarHost { objectName: 'snacks'; duration: 300 } }"),
       QSize(400, 300));
  QQuickItem* host = Find("snacks");
  QMetaObject::invokeMethod(host, "show", Q_ARG(QVariant, QStringLiteral("Plus tard")));
  QMetaObject::invokeMethod(
      host, "show", Q_ARG(QVariant, QStringLiteral("Le navigateur n’a pas pu être ouvert.")));
  EXPECT_TRUE(host->property("shown").toBool());
  EXPECT_EQ(host->property("text").toString().toStdString(), "The browser could not be opened.");
  EXPECT_TRUE(RunEventLoopUntil([&] { return !host->property("shown").toBool(); }, kEventWait));
}

}  // namespace
}  // namespace kivovpn::app::ui
