/*
 * Hands the layout rules to QML: it converts arguments and results and leaves the decisions to the
 * plain functions.
 */
#include "app/ui/settings/settings_layout_view.h"

#include <vector>

#include "app/ui/settings/settings_layout.h"

namespace kivovpn::app::ui {

// navigationForm() casts by number, so both enums must keep the same order. Checking the first and
// last values stops the build when one enum is reordered at its ends or grows in the middle.
static_assert(static_cast<int>(SettingsLayoutView::NavigationForm::DropDown) ==
              static_cast<int>(SettingsNavigationForm::kDropDown));
static_assert(static_cast<int>(SettingsLayoutView::NavigationForm::Wide) ==
              static_cast<int>(SettingsNavigationForm::kWide));

SettingsLayoutView::SettingsLayoutView(QObject* parent) : QObject(parent) {}

SettingsLayoutView::NavigationForm SettingsLayoutView::navigationForm(double width,
                                                                      double scaledFontSize) const {
  return static_cast<NavigationForm>(NavigationFormOf(width, scaledFontSize));
}

double SettingsLayoutView::segmentWidth(double labelWidth, bool hasIcon) const {
  return SegmentWidth(labelWidth, hasIcon);
}

bool SettingsLayoutView::segmentsSideBySide(double availableWidth,
                                            const QVariantList& widths) const {
  std::vector<double> values;
  values.reserve(static_cast<size_t>(widths.size()));
  for (const QVariant& width : widths) values.push_back(width.toDouble());
  return SegmentsSideBySide(availableWidth, values);
}

}  // namespace kivovpn::app::ui
