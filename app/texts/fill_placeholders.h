// Fills a translated text's named placeholders ("{count}", "{location}") with their values.
#pragma once

#include <QString>
#include <QVariantMap>

namespace kivovpn::app {

// One pass from left to right: a value that itself holds "{name}" is never filled again, and a
// placeholder without a value stays as it is.
QString FillPlaceholders(const QString& text, const QVariantMap& values);

}  // namespace kivovpn::app
