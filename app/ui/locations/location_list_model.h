// The locations page's rows and view state: it reads the controller on each of its notifications
// and on each change of the search, the filter, the open country or city and the language, and
// brings its rows to the new listing by row key (never by a reset), so the list keeps its place.
#pragma once

#include <qcorotask.h>

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QString>
#include <QVariant>
#include <optional>
#include <string>

#include "app/core/app_controller.h"
#include "app/core/qml_types.h"
#include "app/core/row_list_model.h"
#include "app/ui/locations/location_listing.h"

namespace kivovpn::app::ui {

// The locations page's subtitle: the progress of a running server change, else what choosing
// does now. A French source text.
QString LocationsSubtitle(bool migration_active, const std::string& migration_progress,
                          bool requires_explicit_disconnect);

// A running server change's progress text as the pages show it: the two texts the core composes
// for a location it cannot name read as the fixed "Changement de serveur en cours…".
QString MigrationProgressShown(const std::string& progress);

// The snack bar a prepared location change leads to, or empty.
QString PreparationSnackText(qml::LocationChangePreparation result);

// The template base adds no meta-object of its own, so moc and the QML linter are shown the
// list model it derives from.
#ifdef Q_MOC_RUN
class LocationListModel : public QAbstractListModel {
#else
class LocationListModel : public RowListModel<LocationRow> {
#endif
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivovpn::app::AppController* controller READ controller WRITE setController NOTIFY
                 controllerChanged)
  // The interface language's storage value, as Texts gives it.
  Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY listingChanged)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY listingChanged)
  Q_PROPERTY(bool favoritesOnly READ favoritesOnly WRITE setFavoritesOnly NOTIFY listingChanged)
  Q_PROPERTY(QString openCountry READ openCountry NOTIFY listingChanged)
  Q_PROPERTY(QString openCity READ openCity NOTIFY listingChanged)
  Q_PROPERTY(QString openCountryName READ openCountryName NOTIFY listingChanged)
  Q_PROPERTY(QString openCityTitle READ openCityTitle NOTIFY listingChanged)
  Q_PROPERTY(bool filtering READ filtering NOTIFY listingChanged)
  // Translated already.
  Q_PROPERTY(QString heading READ heading NOTIFY listingChanged)
  Q_PROPERTY(QString counted READ counted NOTIFY listingChanged)
  Q_PROPERTY(int favoritesCount READ favoritesCount NOTIFY listingChanged)
  Q_PROPERTY(int count READ count NOTIFY listingChanged)
  // What the page shows in place of the list: loading, unavailable, empty, or the listing.
  Q_PROPERTY(Content content READ content NOTIFY listingChanged)
  // A French source text, translated by the page frame.
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY listingChanged)

 public:
  enum class Content { Loading, Unavailable, Empty, Listing };
  Q_ENUM(Content)

  enum Role {
    kKeyRole = Qt::UserRole + 1,
    kKindRole,
    kCountryCodeRole,
    kTitleRole,
    kCountsRole,
    kDetailRole,
    kCandidateIdRole,
    kSelectableRole,
    kSelectedRole,
    kLocationIdRole,
    kCompatibleRole,
    kFavoriteRole,
    kRecentRole,
    kFavoriteTooltipRole,
    kOpenKeyRole,
    kOpenLabelRole,
    kOpenTooltipRole,
    kOpenCountryRole,
    kOpenCityRole,
    kAccessibleNameRole,
  };

  explicit LocationListModel(QObject* parent = nullptr);

  AppController* controller() const { return controller_; }
  void setController(AppController* controller);
  QString language() const { return language_; }
  void setLanguage(const QString& language);
  QString searchText() const { return view_.search; }
  void setSearchText(const QString& text);
  bool favoritesOnly() const { return view_.favorites_only; }
  void setFavoritesOnly(bool on);
  QString openCountry() const { return view_.open_country.value_or(QString()); }
  QString openCity() const { return view_.open_city.value_or(QString()); }
  QString openCountryName() const { return listing_.open_country_name; }
  QString openCityTitle() const { return listing_.open_city_title; }
  bool filtering() const { return listing_.filtering; }
  QString heading() const { return listing_.heading; }
  QString counted() const { return listing_.counted; }
  int favoritesCount() const { return listing_.favorites_count; }
  int count() const { return rowCount(); }
  Content content() const { return content_; }
  QString subtitle() const { return subtitle_; }

  // Opens a country, a city of it, or (both empty) the list of countries.
  Q_INVOKABLE void navigate(const QString& country_code, const QString& city_key);
  // The row of this key, or -1.
  Q_INVOKABLE int indexOfKey(const QString& key) const;
  // Asks the controller how a change to this location happens (nothing while it is busy), then
  // asks for the confirmation or tells a refusal, unless this model went in the meantime.
  Q_INVOKABLE void choose(const QString& location_id);
  // The confirmation's yes: runs the prepared change.
  Q_INVOKABLE void confirmChange();
  // Adds the location to the favourites or takes it out; a failed save is told (the settings
  // page shows it too, but here the star only flips back).
  Q_INVOKABLE void toggleFavorite(const QString& location_id);

  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // The listing now, for tests.
  const LocationListing& listing() const { return listing_; }

 signals:
  void controllerChanged();
  void listingChanged();
  // The running tunnel would move: the page asks "Changer de serveur ?" first.
  void confirmationWanted();
  // A French source text for a snack bar.
  void snackWanted(const QString& text);

 private:
  void Rebuild();
  std::optional<Location> CatalogueLocation(const QString& id) const;
  static QCoro::Task<> Choose(QPointer<LocationListModel> self, QPointer<AppController> controller,
                              Location location);
  static QCoro::Task<> ToggleFavorite(QPointer<LocationListModel> self,
                                      QPointer<AppController> controller, Location location);

  QPointer<AppController> controller_;
  QMetaObject::Connection controller_changed_;
  QString language_;
  LocationsView view_;
  LocationListing listing_;
  Content content_ = Content::Loading;
  QString subtitle_;
};

}  // namespace kivovpn::app::ui
