// Gives one engine its texts: the Texts that the application module's singleton hands to that
// engine's components, and the translator behind qsTr.
#pragma once

#include <QQmlEngine>

#include "app/texts/platform_locale.h"
#include "app/texts/text_failure_sink.h"
#include "app/texts/texts.h"

namespace kivovpn::app {

// The engine owns the Texts it returns (and the translator); call once per engine, after the
// QCoreApplication exists and before the first component is loaded.
Texts* ProvideTexts(QQmlEngine& engine, TextFailureSink on_failure,
                    PlatformLocale::Reader read_platform_locale = ReadSystemUiLanguage);

}  // namespace kivovpn::app
