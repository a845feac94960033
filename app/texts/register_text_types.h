// Makes the texts known to QML under the import "KivoVpn.Texts" (the singleton Texts) and
// installs the translator behind qsTr, for one engine.
#pragma once

#include <QQmlEngine>

#include "app/texts/platform_locale.h"
#include "app/texts/text_failure_sink.h"
#include "app/texts/texts.h"

namespace kivovpn::app {

inline constexpr char kTextsImportUri[] = "KivoVpn.Texts";

// The engine owns the Texts it returns (and the translator); call once per engine, after the
// QCoreApplication exists and before the first component is loaded.
Texts* RegisterTextTypes(QQmlEngine& engine, TextFailureSink on_failure,
                         PlatformLocale::Reader read_platform_locale = ReadSystemUiLanguage);

}  // namespace kivovpn::app
