// The look of one engine's screens, made before its first component loads: the theme over the
// desktop's colour scheme and environment, the control set and painted items, and the texts,
// with the theme's fonts following the language the texts show.
#pragma once

#include <QObject>

#include "app/texts/text_failure_sink.h"
#include "app/texts/texts.h"
#include "app/ui/portal_color_scheme_linux.h"
#include "app/ui/theme.h"
#include "app/ui/ui_environment.h"

class QQmlEngine;

namespace kivovpn::app::ui {

class AppLook : public QObject {
  Q_OBJECT

 public:
  // Registers the module "KivoVpn.App" and gives `engine` its look and texts; the engine must
  // outlive the look.
  AppLook(QQmlEngine& engine, TextFailureSink on_failure, QObject* parent = nullptr);
  ~AppLook() override;
  AppLook(const AppLook&) = delete;
  AppLook& operator=(const AppLook&) = delete;

  Theme& theme() { return theme_; }
  UiEnvironment& environment() { return environment_; }
  Texts& texts() { return *texts_; }

 private:
  PortalColorScheme scheme_;
  UiEnvironment environment_;
  Theme theme_;
  Texts* texts_;  // the engine's
};

}  // namespace kivovpn::app::ui
