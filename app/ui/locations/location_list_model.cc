/*
 * Feeds the locations page from the controller and carries the page's choices back to it. Setters,
 * navigation and the controller's change signal all end in Rebuild, which takes a snapshot, builds
 * the listing from it and the view state, shows the rows and then emits listingChanged. Actions
 * start from a location id, look the location up in the controller's catalogue and run as detached
 * coroutines. Since a coroutine can outlast the model or the controller, it holds both through
 * QPointer and checks them after waiting.
 */
#include "app/ui/locations/location_list_model.h"

#include <exception>
#include <utility>

#include "app/core/controller_texts.h"
#include "app/runtime/detach.h"
#include "app/runtime/diagnostic_log.h"
#include "app/texts/app_language.h"

namespace kivovpn::app::ui {
namespace {

constexpr char kLocationsArea[] = "locations";

// Gathers what the listing builder needs from the controller, so that the builder itself has no
// access to it. With no location selected, selected_id keeps its default.
LocationsSnapshot SnapshotOf(const AppController& controller) {
  LocationsSnapshot snapshot;
  snapshot.ordered = controller.ordered_locations();
  if (controller.selected_location()) snapshot.selected_id = controller.selected_location()->id;
  snapshot.openvpn = controller.openVpnAvailable() ? OpenVpnAvailability::kAvailable
                                                   : OpenVpnAvailability::kUnavailable;
  snapshot.preference = controller.protocol_preference();
  snapshot.favorite_ids = controller.favorite_location_ids();
  snapshot.recent_ids = controller.recent_location_ids();
  snapshot.busy = controller.IsBusy();
  return snapshot;
}

}  // namespace

QString MigrationProgressShown(const std::string& progress) {
  const std::string unnamed = kUnnamedLocationText;
  // The whole text must match, prefix, unnamed location and ellipsis included; a progress text
  // that names a real location passes through unchanged.
  if (progress == kMigrationDrainingPrefix + unnamed + "…" ||
      progress == kMigrationActivatingPrefix + unnamed + "…") {
    return QStringLiteral("Changement de serveur en cours…");
  }
  return QString::fromStdString(progress);
}

QString LocationsSubtitle(bool migration_active, const std::string& migration_progress,
                          bool requires_explicit_disconnect) {
  // A running change comes before the warning about reconnecting, and an empty progress text falls
  // back to the fixed sentence so that the subtitle is not blank.
  if (migration_active) {
    return migration_progress.empty() ? QStringLiteral("Changement de serveur en cours…")
                                      : MigrationProgressShown(migration_progress);
  }
  if (requires_explicit_disconnect) {
    return QStringLiteral("Changer d’emplacement interrompra le VPN pendant la reconnexion.");
  }
  return QStringLiteral("Choisissez un emplacement pour votre prochaine connexion.");
}

QString PreparationSnackText(qml::LocationChangePreparation result) {
  // There is no default label, so a compiler that checks enum switches can point out a new result
  // that has no decision here. ConfirmationRequired gives no text because Choose answers it with
  // confirmationWanted.
  switch (result) {
    case qml::LocationChangePreparation::Unavailable:
      return QStringLiteral("Impossible de vérifier cet appareil pour le moment.");
    case qml::LocationChangePreparation::MigrationInProgress:
      return QStringLiteral("Un changement de serveur est déjà en cours.");
    case qml::LocationChangePreparation::AlreadyOnTarget:
    case qml::LocationChangePreparation::SelectedLocally:
    case qml::LocationChangePreparation::ConfirmationRequired:
      break;
  }
  return {};
}

LocationListModel::LocationListModel(QObject* parent) : RowListModel<LocationRow>(parent) {
  // Gives the properties consistent values before a controller is set: content is Loading and the
  // listing is built from a default snapshot.
  Rebuild();
}

void LocationListModel::setController(AppController* controller) {
  if (controller == controller_) return;
  // The old connection is cut before the pointer changes, otherwise the former controller would go
  // on triggering rebuilds of this model. On the first call there is no connection yet and this
  // does nothing.
  QObject::disconnect(controller_changed_);
  controller_ = controller;
  if (controller != nullptr) {
    controller_changed_ =
        connect(controller, &AppController::changed, this, &LocationListModel::Rebuild);
  }
  // Handlers of this signal still see the previous listing; the new one is announced by
  // listingChanged at the end of Rebuild.
  emit controllerChanged();
  Rebuild();
}

void LocationListModel::setLanguage(const QString& language) {
  if (language == language_) return;
  language_ = language;
  // Rebuild also emits listingChanged, the notify signal of this property and of the search and
  // filter properties, so the setters emit nothing themselves.
  Rebuild();
}

void LocationListModel::setSearchText(const QString& text) {
  if (text == view_.search) return;
  view_.search = text;
  Rebuild();
}

void LocationListModel::setFavoritesOnly(bool on) {
  if (on == view_.favorites_only) return;
  view_.favorites_only = on;
  Rebuild();
}

void LocationListModel::navigate(const QString& country_code, const QString& city_key) {
  // A city counts only together with its country: an empty country code with a city key opens the
  // list of countries. Keys that match nothing are cleared again by Rebuild.
  view_.open_country = country_code.isEmpty() ? std::nullopt : std::optional(country_code);
  view_.open_city =
      city_key.isEmpty() || country_code.isEmpty() ? std::nullopt : std::optional(city_key);
  Rebuild();
}

int LocationListModel::indexOfKey(const QString& key) const {
  for (int i = 0; i < rowCount(); ++i) {
    if (RowAt(index(i))->id == key) return i;
  }
  return -1;
}

// Returns a copy, so a coroutine can keep the location while the catalogue changes under it. Gives
// nullopt without a controller, which callers may rely on instead of their own null check.
std::optional<Location> LocationListModel::CatalogueLocation(const QString& id) const {
  if (controller_ == nullptr) return std::nullopt;
  const std::string wanted = id.toStdString();
  for (const Location& location : controller_->locations()) {
    if (location.id == wanted) return location;
  }
  return std::nullopt;
}

void LocationListModel::choose(const QString& location_id) {
  // Rows are already unselectable while the controller is busy; this check also covers a call that
  // does not come from a row's state.
  if (controller_ == nullptr || controller_->IsBusy()) return;
  std::optional<Location> location = CatalogueLocation(location_id);
  if (!location) return;
  Detach(kLocationsArea, Choose(this, controller_, std::move(*location)));
}

// Static, with its parameters taken by value, so that the coroutine frame owns them; a reference
// or a bare this could dangle once the coroutine is suspended.
QCoro::Task<> LocationListModel::Choose(QPointer<LocationListModel> self,
                                        QPointer<AppController> controller, Location location) {
  // Stays in place if the call throws, so a failure is recorded in the log and then told to the
  // user like an ordinary Unavailable answer.
  LocationChangePreparation result = LocationChangePreparation::kUnavailable;
  try {
    result = co_await controller->PrepareLocationChange(std::move(location));
  } catch (...) {
    DiagnosticLog::RecordFailure(kLocationsArea, std::current_exception(),
                                 "location_change_failed");
  }
  // The model may have been destroyed during the wait, so self must be checked before its signals
  // are touched.
  if (!self) co_return;
  if (result == LocationChangePreparation::kConfirmationRequired) {
    emit self->confirmationWanted();
    co_return;
  }
  const QString text = PreparationSnackText(qml::ToQml(result));
  if (!text.isEmpty()) emit self->snackWanted(text);
}

void LocationListModel::confirmChange() {
  if (controller_ == nullptr) return;
  // No location is passed: the controller itself holds the change that PrepareLocationChange made
  // ready, so this makes sense only after confirmationWanted.
  Detach(kLocationsArea, controller_->ConfirmPreparedLocationChange());
}

void LocationListModel::toggleFavorite(const QString& location_id) {
  std::optional<Location> location = CatalogueLocation(location_id);
  // Also covers a missing controller, for which CatalogueLocation finds nothing. Unlike choose,
  // this is allowed while the controller is busy.
  if (!location) return;
  Detach(kLocationsArea, ToggleFavorite(this, controller_, std::move(*location)));
}

QCoro::Task<> LocationListModel::ToggleFavorite(QPointer<LocationListModel> self,
                                                QPointer<AppController> controller,
                                                Location location) {
  co_await controller->ToggleFavoriteLocation(std::move(location));
  // The controller is read after the wait, so here both pointers must still be alive.
  if (!self || !controller) co_return;
  // A failed save is recognised by the message the controller leaves behind, since the awaited
  // call gives no result here.
  if (controller->preference_message() == kFavoriteSaveFailedText) {
    emit self->snackWanted(QString::fromUtf8(kFavoriteSaveFailedText));
  }
}

void LocationListModel::Rebuild() {
  // The temporary string lives until this whole declaration is done, so the view into it is valid
  // while the language is parsed.
  const LocationWords words(
      AppStrings::ForLanguage(FromStorage(std::string_view(language_.toStdString()))));
  LocationsSnapshot snapshot;
  if (controller_ != nullptr) {
    snapshot = SnapshotOf(*controller_);
    // The order matters: a catalogue that is still loading or unavailable may be empty too, and
    // must not be reported as Empty.
    if (controller_->locationsLoading()) {
      content_ = Content::Loading;
    } else if (!controller_->locationCatalogueAvailable()) {
      content_ = Content::Unavailable;
    } else if (controller_->locations().empty()) {
      content_ = Content::Empty;
    } else {
      content_ = Content::Listing;
    }
    subtitle_ = LocationsSubtitle(controller_->LocationMigrationActive(),
                                  controller_->migration_progress().value_or(std::string()),
                                  controller_->RequiresExplicitDisconnect());
  } else {
    content_ = Content::Loading;
    subtitle_ = LocationsSubtitle(false, {}, false);
  }
  // Built whatever content_ says, so the rows and headings follow the controller even while the
  // page shows another state.
  listing_ = BuildLocationListing(snapshot, view_, words);
  // What no longer exists is closed for good, not only while it is missing.
  view_.open_country = listing_.open_country;
  view_.open_city = listing_.open_city;
  // The rows are replaced before the signal, because count is read from the model's rows and is
  // announced by listingChanged.
  ShowRows(listing_.rows);
  emit listingChanged();
}

QVariant LocationListModel::data(const QModelIndex& index, int role) const {
  const LocationRow* row = RowAt(index);
  // An index without a row gives an invalid QVariant rather than a crash.
  if (row == nullptr) return {};
  switch (role) {
    case kKeyRole:
      return row->id;
    case kKindRole:
      return static_cast<int>(row->kind);
    case kCountryCodeRole:
      return row->country_code;
    case Qt::DisplayRole:
    case kTitleRole:
      return row->title;
    case kCountsRole:
      return row->counts;
    case kDetailRole:
      return row->detail;
    case kCandidateIdRole:
      return row->candidate_id;
    case kSelectableRole:
      return row->selectable;
    case kSelectedRole:
      return row->selected;
    case kLocationIdRole:
      return row->location_id;
    case kCompatibleRole:
      return row->compatible;
    case kFavoriteRole:
      return row->favorite;
    case kRecentRole:
      return row->recent;
    case kFavoriteTooltipRole:
      return row->favorite_tooltip;
    case kOpenKeyRole:
      return row->open_key;
    case kOpenLabelRole:
      return row->open_label;
    case kOpenTooltipRole:
      return row->open_tooltip;
    case kOpenCountryRole:
      return row->open_country;
    case kOpenCityRole:
      return row->open_city;
    case kAccessibleNameRole:
      return row->accessible_name;
    default:
      return {};
  }
}

QHash<int, QByteArray> LocationListModel::roleNames() const {
  // QML delegates bind to these names, so a rename here must be matched there. Qt::DisplayRole is
  // left out and has no name in QML; the title is reached as "title".
  return {{kKeyRole, "rowKey"},
          {kKindRole, "kind"},
          {kCountryCodeRole, "countryCode"},
          {kTitleRole, "title"},
          {kCountsRole, "counts"},
          {kDetailRole, "detail"},
          {kCandidateIdRole, "candidateId"},
          {kSelectableRole, "selectable"},
          {kSelectedRole, "selected"},
          {kLocationIdRole, "locationId"},
          {kCompatibleRole, "compatible"},
          {kFavoriteRole, "favorite"},
          {kRecentRole, "recent"},
          {kFavoriteTooltipRole, "favoriteTooltip"},
          {kOpenKeyRole, "openKey"},
          {kOpenLabelRole, "openLabel"},
          {kOpenTooltipRole, "openTooltip"},
          {kOpenCountryRole, "openCountry"},
          {kOpenCityRole, "openCity"},
          {kAccessibleNameRole, "accessibleName"}};
}

}  // namespace kivovpn::app::ui
