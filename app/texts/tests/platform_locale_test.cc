#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <string_view>
#include <utility>
#include <vector>

namespace kivovpn::app {
namespace {

QCoreApplication& TestApplication() {
  static int argc = 1;
  static char name[] = "app-platform-locale-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* application = new QCoreApplication(argc, argv);
  return *application;
}

// A real process with only the given locale variables, as a desktop session would start it.
std::string Probe(const std::vector<std::pair<const char*, const char*>>& variables) {
  TestApplication();
  QProcessEnvironment environment;
  for (const auto& [name, value] : variables) environment.insert(name, value);
  QProcess probe;
  probe.setProcessEnvironment(environment);
  probe.start(QStringLiteral(KIVOVPN_PLATFORM_LOCALE_PROBE), {});
  // Bounded only so that a hung probe fails the case instead of the whole run.
  if (!probe.waitForFinished(30000)) return "(probe did not finish)";
  return probe.readAllStandardOutput().trimmed().toStdString();
}

TEST(PlatformLocale, TheDesktopsLanguageChoosesTheApplicationsOne) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> variables;
    std::string_view expected;  // what the platform reports, then the language chosen
  };
  const Case cases[] = {
      {{{"LANG", "C"}}, "C fr"},
      {{{"LANG", "POSIX"}}, "C fr"},
      {{{"LANG", "C.UTF-8"}}, "C fr"},
      {{}, "C fr"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "C"}}, "C fr"},
      {{{"LANG", "pt_BR.UTF-8"}}, "pt-BR pt_BR"},
      {{{"LANG", "pt_PT.UTF-8"}}, "pt-PT pt_BR"},
      {{{"LANG", "zh_TW.UTF-8"}}, "zh-TW zh_Hant"},
      {{{"LANG", "pa_PK"}}, "pa-PK fr"},
      {{{"LANG", "nn_NO.UTF-8"}}, "nn-NO fr"},
      {{{"LANG", "fr_FR.UTF-8"}, {"LC_MESSAGES", "ar_EG.UTF-8"}}, "ar-EG ar"},
      {{{"LANG", "fr_FR.UTF-8"}, {"LANGUAGE", "de:en"}}, "de de"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Probe(c.variables), c.expected)
        << (c.variables.empty() ? "(no variables)" : c.variables.front().second);
  }
}

}  // namespace
}  // namespace kivovpn::app
