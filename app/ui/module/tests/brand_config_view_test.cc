// The singleton BrandConfig as a screen reads it: the portal's pages and the web site's pages in a
// language, on the engine it was given to.
#include "app/ui/module/brand_config_view.h"

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <memory>

#include "app/ui/module/app_qml_module.h"
#include "windows/runner/engine/testing/qt_test_application.h"

namespace kivovpn::app::ui {
namespace {

TEST(BrandConfigView, AScreenReadsTheAddressesOfItsEngine) {
  // Without an application object for Qt the test is skipped, not failed.
  if (!engine::testing::RequireTestApplication()) GTEST_SKIP();
  // The module has to be registered before the component below is compiled, or its import of
  // KivoVpn.App finds nothing.
  RegisterAppQmlModule();
  QQmlEngine engine;
  // Declared after the engine, so it goes first at the end of the test; Provide leaves its
  // ownership here.
  BrandConfigView brand(BrandConfig(BrandHosts{"app.kivo.test", "www.kivo.test"}));
  BrandConfigView::Provide(engine, brand);
  QQmlComponent component(&engine);
  component.setData(R"(
      import QtQml
      import KivoVpn.App
      QtObject {
          property string dashboard: BrandConfig.portalDashboard
          property string register: BrandConfig.portalRegister
          property string verify: BrandConfig.portalVerifyEmail
          property string english: BrandConfig.website("EN")
          property string other: BrandConfig.support("pt_BR")
      })",
                    QUrl(QStringLiteral("qrc:/BrandScreen.qml")));
  // Gives null when the screen's text has an error, which the next check then prints. The caller
  // owns the object.
  std::unique_ptr<QObject> object(component.create());
  ASSERT_TRUE(object) << component.errorString().toStdString();
  EXPECT_EQ(object->property("dashboard").toString(), "https://app.kivo.test/dashboard");
  EXPECT_EQ(object->property("register").toString(), "https://app.kivo.test/register");
  EXPECT_EQ(object->property("verify").toString(), "https://app.kivo.test/verify-email");
  // The code "EN" was passed in capitals and comes out as "en" in the path.
  EXPECT_EQ(object->property("english").toString(), "https://www.kivo.test/en/");
  // "pt_BR" is no language of the web site, so the address falls back to "fr".
  EXPECT_EQ(object->property("other").toString(), "https://www.kivo.test/fr/support");
}

}  // namespace
}  // namespace kivovpn::app::ui
