// Qt's translation hook for the screens: qsTr("Connexion") in any QML file reads the current
// language's text from our catalogues, whatever file (context) it comes from.
#pragma once

#include <QTranslator>
#include <functional>

#include "app/texts/app_language.h"
#include "app/texts/text_failure_sink.h"

namespace kivovpn::app {

class AppTranslator : public QTranslator {
 public:
  // `language` gives the language shown now (never kSystem).
  AppTranslator(std::function<AppLanguage()> language, TextFailureSink on_failure,
                QObject* parent = nullptr);

  QString translate(const char* context, const char* source_text, const char* disambiguation,
                    int n) const override;
  bool isEmpty() const override { return false; }

 private:
  std::function<AppLanguage()> language_;
  TextFailureSink on_failure_;
};

}  // namespace kivovpn::app
