// The module's C++ types as QML sees them under "KivoVpn.App": the classes live in their own
// libraries, so each is named here for the type registrar. The singletons are the engine's own
// objects (one look and one set of texts per engine), looked up when QML first asks.
#pragma once

#include <QAbstractItemModel>
#include <QObject>
#include <QQmlEngine>

#include "app/core/app_controller.h"
#include "app/core/qml_types.h"
#include "app/core/tray/app_exit.h"
#include "app/core/windows_update_view.h"
#include "app/texts/texts.h"
#include "app/ui/paint/country_flag_painter.h"
#include "app/ui/paint/kivo_emblem.h"
#include "app/ui/paint/tunnel_network_painter.h"
#include "app/ui/root/app_root.h"
#include "app/ui/text_style.h"
#include "app/ui/theme.h"
#include "app/ui/ui_environment.h"

namespace kivovpn::app::ui {

struct ThemeForeign {
  Q_GADGET
  QML_FOREIGN(kivovpn::app::ui::Theme)
  QML_NAMED_ELEMENT(Theme)
  QML_SINGLETON

 public:
  static Theme* create(QQmlEngine* engine, QJSEngine* script);
};

struct UiEnvironmentForeign {
  Q_GADGET
  QML_FOREIGN(kivovpn::app::ui::UiEnvironment)
  QML_NAMED_ELEMENT(Environment)
  QML_SINGLETON

 public:
  static UiEnvironment* create(QQmlEngine* engine, QJSEngine* script);
};

// The base of the pages' list models, for the module's linter to know them as models.
struct AbstractItemModelForeign {
  Q_GADGET
  QML_FOREIGN(QAbstractItemModel)
  QML_ANONYMOUS
};

// Only read from Theme: QML never names it.
struct TextStyleForeign {
  Q_GADGET
  QML_FOREIGN(kivovpn::app::ui::TextStyle)
  QML_ANONYMOUS
};

struct TextsForeign {
  Q_GADGET
  QML_FOREIGN(kivovpn::app::Texts)
  QML_NAMED_ELEMENT(Texts)
  QML_SINGLETON

 public:
  static Texts* create(QQmlEngine* engine, QJSEngine* script);
};

struct KivoEmblemForeign {
  Q_GADGET
  QML_FOREIGN(kivovpn::app::ui::KivoEmblem)
  QML_NAMED_ELEMENT(KivoEmblem)
};

struct CountryFlagPainterForeign {
  Q_GADGET
  QML_FOREIGN(kivovpn::app::ui::CountryFlagPainter)
  QML_NAMED_ELEMENT(CountryFlagPainter)
};

struct TunnelNetworkPainterForeign {
  Q_GADGET
  QML_FOREIGN(kivovpn::app::ui::TunnelNetworkPainter)
  QML_NAMED_ELEMENT(TunnelNetworkPainter)
};

struct AppControllerForeign {
  Q_GADGET
  QML_FOREIGN(kivovpn::app::AppController)
  QML_NAMED_ELEMENT(AppController)
  QML_UNCREATABLE("the application has one controller, made in C++")
};

struct AppRootForeign {
  Q_GADGET
  QML_FOREIGN(kivovpn::app::AppRoot)
  QML_NAMED_ELEMENT(AppRoot)
  QML_UNCREATABLE("the root is made in C++")
};

struct ExitDialogHostForeign {
  Q_GADGET
  QML_FOREIGN(kivovpn::app::ExitDialogHost)
  QML_NAMED_ELEMENT(ExitDialogHost)
  QML_UNCREATABLE("the exit confirmation's host belongs to the root")
};

struct WindowsUpdateViewForeign {
  Q_GADGET
  QML_FOREIGN(kivovpn::app::WindowsUpdateView)
  QML_NAMED_ELEMENT(WindowsUpdateController)
  QML_UNCREATABLE("the update controller belongs to the application's controller")
};

// The controller's records, read as values.
struct UserProfileForeign {
  Q_GADGET
  QML_FOREIGN(kivovpn::app::qml::UserProfile)
  QML_VALUE_TYPE(userProfile)
};

struct SubscriptionForeign {
  Q_GADGET
  QML_FOREIGN(kivovpn::app::qml::Subscription)
  QML_VALUE_TYPE(subscription)
};

struct LocationForeign {
  Q_GADGET
  QML_FOREIGN(kivovpn::app::qml::Location)
  QML_VALUE_TYPE(location)
};

struct VpnDeviceForeign {
  Q_GADGET
  QML_FOREIGN(kivovpn::app::qml::VpnDevice)
  QML_VALUE_TYPE(vpnDevice)
};

// Devices page: a refused enrollment's card.
struct DeviceEnrollmentIssueForeign {
  Q_GADGET
  QML_FOREIGN(kivovpn::app::qml::DeviceEnrollmentIssue)
  QML_VALUE_TYPE(deviceEnrollmentIssue)
};

struct WindowsUpdateReleaseForeign {
  Q_GADGET
  QML_FOREIGN(kivovpn::app::qml::WindowsUpdateRelease)
  QML_VALUE_TYPE(windowsUpdateRelease)
};

struct WindowsUpdateEnvironmentForeign {
  Q_GADGET
  QML_FOREIGN(kivovpn::app::qml::WindowsUpdateEnvironment)
  QML_VALUE_TYPE(windowsUpdateEnvironment)
};

struct WindowsUpdateFailureForeign {
  Q_GADGET
  QML_FOREIGN(kivovpn::app::qml::WindowsUpdateFailure)
  QML_VALUE_TYPE(windowsUpdateFailure)
};

// Diagnostic page: a check of the last run, a report's delivery.
struct DiagnosticCheckViewForeign {
  Q_GADGET
  QML_FOREIGN(kivovpn::app::qml::DiagnosticCheckView)
  QML_VALUE_TYPE(diagnosticCheckView)
};

struct DiagnosticDeliveryViewForeign {
  Q_GADGET
  QML_FOREIGN(kivovpn::app::qml::DiagnosticDeliveryView)
  QML_VALUE_TYPE(diagnosticDeliveryView)
};

}  // namespace kivovpn::app::ui

// The controller's enumerations, as AppEnums.VpnStatus.Connected and the like.
namespace AppEnumsForeign {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(kivovpn::app::qml)
QML_NAMED_ELEMENT(AppEnums)
}  // namespace AppEnumsForeign
