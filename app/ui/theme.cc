/*
 * Colours are worked out on demand from the brightness in force, so a paletteChanged signal is
 * enough to refresh QML. Fonts are prepared ahead instead: SetLocale stores the language's spacing
 * and fallback list, and UpdateStyles writes rebuilt fonts into long-lived TextStyle objects, as
 * it also does when the text scale changes. The scheme and the environment are held by reference,
 * so both must outlive any use of the theme.
 */
#include "app/ui/theme.h"

#include <QtMath>

#include "app/runtime/guarded_connect.h"
#include "app/ui/locale_typography.h"

namespace kivovpn::app::ui {
namespace {

// Replaces whatever alpha argb carries; the opacities are not multiplied.
QColor WithOpacity(uint32_t argb, double opacity) {
  QColor colour = QColor::fromRgba(argb);
  colour.setAlphaF(static_cast<float>(opacity));
  return colour;
}

QStringList ToStringList(const std::vector<std::string_view>& fonts) {
  QStringList list;
  for (std::string_view font : fonts) {
    list.append(QString::fromUtf8(font.data(), static_cast<qsizetype>(font.size())));
  }
  return list;
}

}  // namespace

Theme::Theme(SystemColorScheme& scheme, UiEnvironment& environment, QObject* parent)
    : QObject(parent), scheme_(scheme), environment_(environment) {
  // Made once and owned by the theme, so QML can keep the pointers; SetLocale below writes through
  // them, so they must exist first.
  for (TextStyle*& style : styles_) style = new TextStyle(this);
  ConnectGuarded(&scheme_, &SystemColorScheme::Changed, this, {.area = "ui"}, [this] {
    if (mode_ == Mode::System) emit paletteChanged();
  });
  connect(&environment_, &UiEnvironment::textScaleChanged, this, &Theme::UpdateStyles);
  // High contrast changes outline, outlineVariant and focus, which are notified by paletteChanged.
  connect(&environment_, &UiEnvironment::highContrastChanged, this, &Theme::paletteChanged);
  SetLocale(std::nullopt);
}

void Theme::SetLocale(std::optional<AppLocale> locale) {
  spacing_ = SpacingFor(locale);
  fallback_ = ToStringList(FontFallback(locale));
  // Whatever asks for the family by name gets this language's fonts; the styles name them too, so
  // a text laid out before the change is laid out again.
  QFont::removeSubstitutions(fontFamily());
  // Inserting appends to an existing list, so without the removal the previous language's fonts
  // would stay in front.
  QFont::insertSubstitutions(fontFamily(), fallback_);
  UpdateStyles();
  emit localeChanged();
}

Brightness Theme::brightness() const {
  switch (mode_) {
    case Mode::Dark:
      return Brightness::kDark;
    case Mode::System:
      return scheme_.IsDark() ? Brightness::kDark : Brightness::kLight;
    case Mode::Light:
      break;
  }
  return Brightness::kLight;
}

void Theme::setMode(Mode mode) {
  if (mode == mode_) return;
  // Taken before mode_ changes: going from Light to System on a light desktop emits modeChanged
  // alone.
  const Brightness before = brightness();
  mode_ = mode;
  emit modeChanged();
  if (brightness() != before) emit paletteChanged();
}

QColor Theme::focus() const {
  // Under high contrast the focus stands out in the primary colour.
  if (environment_.highContrast())
    return WithOpacity(PaletteFor(brightness()).primary, kHighContrastFocusOpacity);
  return WithOpacity(PaletteFor(brightness()).text, kFocusOpacity);
}

QColor Theme::disabledAccent() const {
  return WithOpacity(kAccent, PaletteFor(brightness()).disabled_accent_opacity);
}

QColor Theme::disabledText() const {
  return WithOpacity(PaletteFor(brightness()).text, kDisabledTextOpacity);
}

QString Theme::fontFamily() const {
  return QString::fromUtf8(kFontFamily.data(), static_cast<qsizetype>(kFontFamily.size()));
}

QStringList Theme::fontFallback() const { return fallback_; }

double Theme::headingHeight() const { return HeadingHeight(spacing_); }

double Theme::Tracking(double spacing) const { return ui::Tracking(spacing_, spacing); }

QJSValue Theme::trackingFunction() const {
  return spacing_ == Spacing::kNatural ? natural_function_ : tracked_function_;
}

void Theme::UseScriptEngine(QJSEngine& engine) {
  // Tracking's two answers, one function for each spacing.
  tracked_function_ = engine.evaluate("(function (spacing) { return spacing; })");
  natural_function_ = engine.evaluate("(function (spacing) { return 0; })");
  // The locale is the same, but bindings that read tracking while it was undefined must evaluate
  // again.
  emit localeChanged();
}

QFont Theme::Font(double size, int weight) const {
  QFont font;
  font.setFamilies(QStringList{fontFamily()} + fallback_);
  // At least 1, since QFont refuses a pixel size of zero or less.
  font.setPixelSize(qMax(1, qRound(size * environment_.textScale())));
  font.setWeight(static_cast<QFont::Weight>(qBound(100, weight, 900)));
  // Set, not left to the style: Material's button font would capitalise every label.
  font.setCapitalization(QFont::MixedCase);
  return font;
}

void Theme::UpdateStyles() {
  // Covers the roles up to kSmallText, which must stay the last enumerator for each role to have a
  // style.
  for (size_t index = 0; index < kRoleCount; ++index) {
    const TextStyleMetrics metrics = TextStyleFor(static_cast<TextRole>(index), spacing_);
    QFont font = Font(metrics.size, metrics.weight);
    font.setLetterSpacing(QFont::AbsoluteSpacing,
                          metrics.letter_spacing * environment_.textScale());
    styles_[index]->Set(font, metrics.line_height);
  }
}

}  // namespace kivovpn::app::ui
