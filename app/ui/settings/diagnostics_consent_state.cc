/*
 * Ties a change's progress and failure to a generation number that a new change and a new account
 * both raise, so finish() can drop a result whose number or account is out of date.
 */
#include "app/ui/settings/diagnostics_consent_state.h"

namespace kivovpn::app::ui {

DiagnosticsConsentState::DiagnosticsConsentState(QObject* parent) : QObject(parent) {}

void DiagnosticsConsentState::observe(const QString& userId) {
  if (seen_ && userId == user_id_) return;
  seen_ = true;
  user_id_ = userId;
  ++generation_;
  const bool was_shown = changing_ || failed_;
  changing_ = false;
  failed_ = false;
  // Silent when neither flag was set, as nothing visible changed.
  if (was_shown) emit changed();
}

qint64 DiagnosticsConsentState::begin(const QString& userId) {
  observe(userId);
  ++generation_;
  changing_ = true;
  failed_ = false;
  emit changed();
  return generation_;
}

void DiagnosticsConsentState::finish(qint64 change, const QString& userId, bool saved) {
  if (change != generation_ || userId != user_id_) return;
  changing_ = false;
  failed_ = !saved;
  emit changed();
}

}  // namespace kivovpn::app::ui
