// The update panel's rules as its QML reads them, the element UpdatePanelView: given the update
// controller's view and the panel's inputs, the status line, the error box, the buttons and the
// line under them, all following every change of either.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QString>

#include "app/core/windows_update_view.h"
#include "app/ui/updates/update_panel_rules.h"

namespace kivovpn::app::ui {

class UpdatePanelView : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // Inputs.
  Q_PROPERTY(kivovpn::app::WindowsUpdateView* updates READ updates WRITE setUpdates NOTIFY changed)
  Q_PROPERTY(bool mayInstall READ mayInstall WRITE setMayInstall NOTIFY changed)
  // The controller's `updateMessage`, a French source text; empty for none.
  Q_PROPERTY(QString installMessage READ installMessage WRITE setInstallMessage NOTIFY changed)
  // The language shown, as a storage value (Texts.language): the technical lines are made in it.
  Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY changed)
  // What to show. Texts are French source texts, except `diagnostics`, made in `language`.
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString statusIcon READ statusIcon NOTIFY changed)
  Q_PROPERTY(Tone statusTone READ statusTone NOTIFY changed)
  Q_PROPERTY(ErrorBox errorBox READ errorBox NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString diagnostics READ diagnostics NOTIFY changed)
  Q_PROPERTY(bool checkShown READ checkShown NOTIFY changed)
  Q_PROPERTY(bool checkEnabled READ checkEnabled NOTIFY changed)
  Q_PROPERTY(bool websiteShown READ websiteShown NOTIFY changed)
  Q_PROPERTY(bool websiteEnabled READ websiteEnabled NOTIFY changed)
  Q_PROPERTY(bool downloadShown READ downloadShown NOTIFY changed)
  Q_PROPERTY(bool installShown READ installShown NOTIFY changed)
  Q_PROPERTY(bool installEnabled READ installEnabled NOTIFY changed)
  Q_PROPERTY(bool finishVpnOperationShown READ finishVpnOperationShown NOTIFY changed)

 public:
  enum class Tone { Secondary, Success, Error };
  Q_ENUM(Tone)
  enum class ErrorBox { NoBox, InstallMessage, Failure };
  Q_ENUM(ErrorBox)

  explicit UpdatePanelView(QObject* parent = nullptr);

  WindowsUpdateView* updates() const { return updates_; }
  void setUpdates(WindowsUpdateView* updates);
  bool mayInstall() const { return may_install_; }
  void setMayInstall(bool may_install);
  QString installMessage() const { return install_message_; }
  void setInstallMessage(const QString& message);
  QString language() const { return language_; }
  void setLanguage(const QString& language);

  QString statusText() const;
  QString statusIcon() const;
  Tone statusTone() const;
  ErrorBox errorBox() const;
  QString errorText() const;
  QString diagnostics() const;
  bool checkShown() const { return Buttons().check.shown; }
  bool checkEnabled() const { return Buttons().check.enabled; }
  bool websiteShown() const { return Buttons().website.shown; }
  bool websiteEnabled() const { return Buttons().website.enabled; }
  bool downloadShown() const { return Buttons().download.shown; }
  bool installShown() const { return Buttons().install.shown; }
  bool installEnabled() const { return Buttons().install.enabled; }
  bool finishVpnOperationShown() const;

 signals:
  void changed();

 private:
  // The rules' view of the inputs; `message` holds the install message's bytes for it.
  UpdatePanelState State(std::string& message) const;
  UpdateStatusLine StatusLine() const;
  UpdateButtons Buttons() const;

  QPointer<WindowsUpdateView> updates_;
  QMetaObject::Connection updates_changed_;
  bool may_install_ = false;
  QString install_message_;
  QString language_;
};

}  // namespace kivovpn::app::ui
