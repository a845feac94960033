// The look of the whole application as QML reads it (the singleton "Theme"): the palette of the
// brightness in force, the type scale in "Archivo" with the interface language's fallback fonts,
// and the language's letter spacing and heading height. The brightness follows the user's theme
// mode, and the desktop's colour scheme while that mode is "system".
#pragma once

#include <QColor>
#include <QFont>
#include <QJSEngine>
#include <QJSValue>
#include <QObject>
#include <QStringList>
#include <array>
#include <optional>

#include "app/texts/app_language.h"
#include "app/ui/palette.h"
#include "app/ui/system_color_scheme.h"
#include "app/ui/text_style.h"
#include "app/ui/type_scale.h"
#include "app/ui/ui_environment.h"

namespace kivovpn::app::ui {

class Theme final : public QObject {
  Q_OBJECT
  Q_PROPERTY(Mode mode READ mode WRITE setMode NOTIFY modeChanged)
  Q_PROPERTY(bool dark READ dark NOTIFY paletteChanged)

  Q_PROPERTY(QColor background READ background NOTIFY paletteChanged)
  Q_PROPERTY(QColor surface READ surface NOTIFY paletteChanged)
  Q_PROPERTY(QColor container READ container NOTIFY paletteChanged)
  Q_PROPERTY(QColor lowestContainer READ lowestContainer NOTIFY paletteChanged)
  Q_PROPERTY(QColor text READ text NOTIFY paletteChanged)
  Q_PROPERTY(QColor mutedText READ mutedText NOTIFY paletteChanged)
  Q_PROPERTY(QColor outline READ outline NOTIFY paletteChanged)
  Q_PROPERTY(QColor outlineVariant READ outlineVariant NOTIFY paletteChanged)
  Q_PROPERTY(QColor primary READ primary NOTIFY paletteChanged)
  Q_PROPERTY(QColor onPrimary READ onPrimary NOTIFY paletteChanged)
  Q_PROPERTY(QColor primaryContainer READ primaryContainer NOTIFY paletteChanged)
  Q_PROPERTY(QColor error READ error NOTIFY paletteChanged)
  Q_PROPERTY(QColor onError READ onError NOTIFY paletteChanged)
  Q_PROPERTY(QColor tertiary READ tertiary NOTIFY paletteChanged)
  Q_PROPERTY(QColor success READ success NOTIFY paletteChanged)
  Q_PROPERTY(QColor warning READ warning NOTIFY paletteChanged)
  Q_PROPERTY(QColor shadow READ shadow NOTIFY paletteChanged)
  Q_PROPERTY(QColor progress READ progress NOTIFY paletteChanged)
  Q_PROPERTY(QColor focus READ focus NOTIFY paletteChanged)
  Q_PROPERTY(QColor accent READ accent CONSTANT)
  Q_PROPERTY(QColor onAccent READ onAccent CONSTANT)
  Q_PROPERTY(QColor disabledAccent READ disabledAccent NOTIFY paletteChanged)
  Q_PROPERTY(QColor disabledText READ disabledText NOTIFY paletteChanged)
  Q_PROPERTY(QColor snackBarBackground READ snackBarBackground CONSTANT)
  Q_PROPERTY(QColor snackBarText READ snackBarText CONSTANT)

  Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
  Q_PROPERTY(QStringList fontFallback READ fontFallback NOTIFY localeChanged)
  Q_PROPERTY(double headingHeight READ headingHeight NOTIFY localeChanged)
  // A function of the design's letter spacing: a property, so a binding that calls it is
  // evaluated again when the language changes.
  Q_PROPERTY(QJSValue tracking READ trackingFunction NOTIFY localeChanged)
  // Whether the language's script takes the design's letter spacing: a typed answer the module's
  // linter can check, for QML that spells out a page's spacing.
  Q_PROPERTY(bool tracked READ tracked NOTIFY localeChanged)
  Q_PROPERTY(kivovpn::app::ui::TextStyle* headlineLarge READ headlineLarge CONSTANT)
  Q_PROPERTY(kivovpn::app::ui::TextStyle* headlineMedium READ headlineMedium CONSTANT)
  Q_PROPERTY(kivovpn::app::ui::TextStyle* headlineSmall READ headlineSmall CONSTANT)
  Q_PROPERTY(kivovpn::app::ui::TextStyle* titleLarge READ titleLarge CONSTANT)
  Q_PROPERTY(kivovpn::app::ui::TextStyle* bodyLarge READ bodyLarge CONSTANT)
  Q_PROPERTY(kivovpn::app::ui::TextStyle* bodyMedium READ bodyMedium CONSTANT)
  Q_PROPERTY(kivovpn::app::ui::TextStyle* labelLarge READ labelLarge CONSTANT)
  Q_PROPERTY(kivovpn::app::ui::TextStyle* chipLabel READ chipLabel CONSTANT)
  Q_PROPERTY(kivovpn::app::ui::TextStyle* smallText READ smallText CONSTANT)

 public:
  // The user's theme mode. Named for QML, where an enumerator must start with a capital.
  enum class Mode { Light, Dark, System };
  Q_ENUM(Mode)

  // Light, without a locale, until told otherwise.
  Theme(SystemColorScheme& scheme, UiEnvironment& environment, QObject* parent = nullptr);

  // The interface locale (the resolved one; none for no locale). Replaces the fallback fonts that
  // stand in for "Archivo", process-wide, and the styles that depend on the language.
  void SetLocale(std::optional<AppLocale> locale);

  Brightness brightness() const;

  Mode mode() const { return mode_; }
  void setMode(Mode mode);
  bool dark() const { return brightness() == Brightness::kDark; }

  QColor background() const { return Colour(&Palette::background); }
  QColor surface() const { return Colour(&Palette::surface); }
  QColor container() const { return Colour(&Palette::container); }
  QColor lowestContainer() const { return Colour(&Palette::lowest_container); }
  QColor text() const { return Colour(&Palette::text); }
  QColor mutedText() const { return Colour(&Palette::muted_text); }
  // Under high contrast outlines, dividers and borders take the text colour.
  QColor outline() const { return Contrasted(&Palette::outline); }
  QColor outlineVariant() const { return Contrasted(&Palette::outline_variant); }
  QColor primary() const { return Colour(&Palette::primary); }
  QColor onPrimary() const { return Colour(&Palette::on_primary); }
  QColor primaryContainer() const { return Colour(&Palette::primary_container); }
  QColor error() const { return Colour(&Palette::error); }
  QColor onError() const { return Colour(&Palette::on_error); }
  QColor tertiary() const { return Colour(&Palette::tertiary); }
  QColor success() const { return QColor::fromRgba(SuccessFor(brightness())); }
  QColor warning() const { return QColor::fromRgba(WarningFor(brightness())); }
  QColor shadow() const { return Colour(&Palette::shadow); }
  QColor progress() const { return Colour(&Palette::progress); }
  QColor focus() const;
  QColor accent() const { return QColor::fromRgba(kAccent); }
  QColor onAccent() const { return QColor::fromRgba(kOnAccent); }
  QColor disabledAccent() const;
  QColor disabledText() const;
  QColor snackBarBackground() const { return QColor::fromRgba(kSnackBarBackground); }
  QColor snackBarText() const { return QColor::fromRgba(kSnackBarText); }

  QString fontFamily() const;
  QStringList fontFallback() const;
  double headingHeight() const;
  TextStyle* headlineLarge() { return Style(TextRole::kHeadlineLarge); }
  TextStyle* headlineMedium() { return Style(TextRole::kHeadlineMedium); }
  TextStyle* headlineSmall() { return Style(TextRole::kHeadlineSmall); }
  TextStyle* titleLarge() { return Style(TextRole::kTitleLarge); }
  TextStyle* bodyLarge() { return Style(TextRole::kBodyLarge); }
  TextStyle* bodyMedium() { return Style(TextRole::kBodyMedium); }
  TextStyle* labelLarge() { return Style(TextRole::kLabelLarge); }
  TextStyle* chipLabel() { return Style(TextRole::kChipLabel); }
  TextStyle* smallText() { return Style(TextRole::kSmallText); }

  // The letter spacing a page asks for, 0 where the language's script keeps its natural spacing.
  double Tracking(double spacing) const;
  bool tracked() const { return spacing_ == Spacing::kTracked; }
  // QML's face of Tracking, made in the engine that shows the theme (undefined before).
  QJSValue trackingFunction() const;
  void UseScriptEngine(QJSEngine& engine);

 signals:
  void modeChanged();
  void paletteChanged();
  void localeChanged();

 private:
  static constexpr size_t kRoleCount = static_cast<size_t>(TextRole::kSmallText) + 1;

  QColor Contrasted(uint32_t Palette::*role) const {
    return environment_.highContrast() ? text() : Colour(role);
  }
  QColor Colour(uint32_t Palette::*role) const {
    return QColor::fromRgba(PaletteFor(brightness()).*role);
  }
  TextStyle* Style(TextRole role) { return styles_[static_cast<size_t>(role)]; }
  // "Archivo" with the fallback fonts, at the text scale.
  QFont Font(double size, int weight) const;
  void UpdateStyles();

  SystemColorScheme& scheme_;
  UiEnvironment& environment_;
  Mode mode_ = Mode::Light;
  // What the locale decides, kept rather than the locale, whose texts are views.
  Spacing spacing_ = Spacing::kTracked;
  QStringList fallback_;
  std::array<TextStyle*, kRoleCount> styles_{};
  QJSValue tracked_function_;
  QJSValue natural_function_;
};

}  // namespace kivovpn::app::ui
