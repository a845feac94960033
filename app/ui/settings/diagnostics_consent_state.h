// The consent switch's own state: whether a change is under way, whether the last one failed, and
// which change and which account a result belongs to. A result counts only for the newest change
// of the account still signed in; a change of account forgets everything.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <cstdint>

namespace kivovpn::app::ui {

class DiagnosticsConsentState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool changing READ changing NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)

 public:
  explicit DiagnosticsConsentState(QObject* parent = nullptr);

  bool changing() const { return changing_; }
  bool failed() const { return failed_; }

  // On every build: another signed-in user (empty when signed out) starts afresh.
  Q_INVOKABLE void observe(const QString& userId);
  // A change starts for `userId`; the number names it for finish().
  Q_INVOKABLE qint64 begin(const QString& userId);
  // The result of change `change`; dropped unless it is the newest and `userId` still the one
  // signed in.
  Q_INVOKABLE void finish(qint64 change, const QString& userId, bool saved);

 signals:
  void changed();

 private:
  bool changing_ = false;
  bool failed_ = false;
  bool seen_ = false;
  QString user_id_;
  qint64 generation_ = 0;
};

}  // namespace kivovpn::app::ui
