// The settings page's layout rules as its QML calls them, the singleton SettingsLayout.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QVariantList>

namespace kivovpn::app::ui {

class SettingsLayoutView : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(SettingsLayout)
  QML_SINGLETON

 public:
  enum class NavigationForm { Wide, Chips, DropDown };
  Q_ENUM(NavigationForm)

  explicit SettingsLayoutView(QObject* parent = nullptr);

  // `scaledFontSize`: the pixel size of a 14-point font at the user's text scale.
  Q_INVOKABLE kivovpn::app::ui::SettingsLayoutView::NavigationForm navigationForm(
      double width, double scaledFontSize) const;
  Q_INVOKABLE double segmentWidth(double labelWidth, bool hasIcon) const;
  // `widths`: numbers, as QML lists them.
  Q_INVOKABLE bool segmentsSideBySide(double availableWidth, const QVariantList& widths) const;
};

}  // namespace kivovpn::app::ui
