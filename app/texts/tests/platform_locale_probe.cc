// Prints the desktop's language as the application reads it from this process's environment,
// and the language it chooses for it: "<tag> <storage value>".
#include <QCoreApplication>
#include <cstdio>

#include "app/texts/app_language.h"
#include "app/texts/platform_locale.h"

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const QString tag = kivovpn::app::ReadSystemUiLanguage();
  const auto language = kivovpn::app::FromLocale(tag.toStdString());
  std::printf("%s %s\n", qPrintable(tag),
              std::string(kivovpn::app::StorageValue(language)).c_str());
  return 0;
}
