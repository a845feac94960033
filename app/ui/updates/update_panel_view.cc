/*
 * Feeds the panel's inputs to the stateless rules and hands their answers to QML. No answer is
 * cached: the getters for what to show rebuild the state from the controller's view and the
 * panel's own inputs, then ask the rules. A single signal, changed, covers all the properties, so
 * a setter emits it after storing a new value, and the controller's own signal is forwarded to it.
 */
#include "app/ui/updates/update_panel_view.h"

#include <optional>
#include <string>

#include "app/core/qml_types.h"
#include "app/texts/app_language.h"
#include "app/texts/app_strings.h"
#include "app/ui/updates/update_texts.h"

namespace kivovpn::app::ui {
namespace {

// statusTone and errorBox cast between the enums by number, so reordering one side alone would
// show the wrong tone or box. These checks stop the build instead.
static_assert(static_cast<int>(UpdatePanelView::Tone::Error) ==
              static_cast<int>(UpdateTone::kError));
static_assert(static_cast<int>(UpdatePanelView::Tone::Success) ==
              static_cast<int>(UpdateTone::kSuccess));
static_assert(static_cast<int>(UpdatePanelView::ErrorBox::NoBox) ==
              static_cast<int>(UpdateErrorBox::kNone));
static_assert(static_cast<int>(UpdatePanelView::ErrorBox::Failure) ==
              static_cast<int>(UpdateErrorBox::kFailure));

QString FromView(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Keeps a missing number distinct from 0: an HTTP status of 0 still gets its technical line, an
// unset one gets none.
std::optional<int64_t> OptionalNumber(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return std::nullopt;
  return value.toLongLong();
}

}  // namespace

UpdatePanelView::UpdatePanelView(QObject* parent) : QObject(parent) {}

void UpdatePanelView::setUpdates(WindowsUpdateView* updates) {
  if (updates == updates_) return;
  // Without this the previous view would keep triggering changed. On the first call the connection
  // is empty and this does nothing.
  disconnect(updates_changed_);
  updates_ = updates;
  if (updates) {
    updates_changed_ =
        connect(updates, &WindowsUpdateView::changed, this, &UpdatePanelView::changed);
  }
  emit changed();
}

void UpdatePanelView::setMayInstall(bool may_install) {
  // Writing an equal value ends here, so QML does not read all the properties again for nothing.
  if (may_install == may_install_) return;
  may_install_ = may_install;
  emit changed();
}

void UpdatePanelView::setInstallMessage(const QString& message) {
  if (message == install_message_) return;
  install_message_ = message;
  emit changed();
}

void UpdatePanelView::setLanguage(const QString& language) {
  if (language == language_) return;
  language_ = language;
  emit changed();
}

// The returned state borrows message through install_message, so the caller's string must outlive
// it; a string local to this method would leave a dangling view.
UpdatePanelState UpdatePanelView::State(std::string& message) const {
  message = install_message_.toStdString();
  UpdatePanelState state;
  state.install_message = message;
  state.may_install = may_install_;
  // The QPointer turns null once the controller's view is destroyed. The state then stays idle
  // with the controller's flags off.
  if (!updates_) return state;
  state.status = static_cast<WindowsUpdateStatus>(static_cast<int>(updates_->status()));
  state.busy = updates_->busy();
  state.has_release = updates_->release().isValid();
  state.has_failure = updates_->failure().isValid();
  state.can_update = updates_->canUpdate();
  state.can_automatically_update = updates_->canAutomaticallyUpdate();
  state.requires_manual_installation = updates_->requiresManualInstallation();
  return state;
}

UpdateStatusLine UpdatePanelView::StatusLine() const {
  if (!updates_) return StatusLineOf(WindowsUpdateStatus::kIdle, false, false);
  const QVariant environment = updates_->environment();
  // An unknown environment counts as not portable.
  const bool portable = environment.isValid() &&
                        environment.value<qml::WindowsUpdateEnvironment>().installation_mode ==
                            qml::WindowsInstallationMode::Portable;
  return StatusLineOf(static_cast<WindowsUpdateStatus>(static_cast<int>(updates_->status())),
                      updates_->requiresManualInstallation(), portable);
}

UpdateButtons UpdatePanelView::Buttons() const {
  std::string message;
  return ButtonsOf(State(message));
}

QString UpdatePanelView::statusText() const { return FromView(StatusLine().text); }

QString UpdatePanelView::statusIcon() const { return FromView(StatusLine().icon); }

UpdatePanelView::Tone UpdatePanelView::statusTone() const {
  return static_cast<Tone>(StatusLine().tone);
}

UpdatePanelView::ErrorBox UpdatePanelView::errorBox() const {
  std::string message;
  return static_cast<ErrorBox>(ErrorBoxOf(State(message)));
}

QString UpdatePanelView::errorText() const {
  switch (errorBox()) {
    case ErrorBox::InstallMessage:
      return install_message_;
    case ErrorBox::Failure:
      return FromView(UpdateErrorText(
          updates_->failure().value<qml::WindowsUpdateFailure>().code.toStdString()));
    case ErrorBox::NoBox:
      break;
  }
  return {};
}

QString UpdatePanelView::diagnostics() const {
  // The failure box needs has_failure, which State sets only when a controller is present, so
  // updates_ is not null below.
  if (errorBox() != ErrorBox::Failure) return {};
  const auto failure = updates_->failure().value<qml::WindowsUpdateFailure>();
  // Filled by position: the three numbers share a type, so swapping two would compile and mislabel
  // them.
  const UpdateFailureFacts facts{
      failure.code.toStdString(),           failure.stage.toStdString(),
      OptionalNumber(failure.http_status),  OptionalNumber(failure.windows_error),
      OptionalNumber(failure.trust_status), failure.tls_reason.toStdString()};
  const AppStrings strings = AppStrings::ForLanguage(FromStorage(language_.toStdString()));
  return QString::fromStdString(UpdateDiagnostics(
      facts, [&strings](std::string_view source) { return strings.Text(source).toStdString(); }));
}

bool UpdatePanelView::finishVpnOperationShown() const {
  std::string message;
  return ShowsFinishVpnOperationLine(State(message));
}

}  // namespace kivovpn::app::ui
