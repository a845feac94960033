// The checks a translated catalogue passes beyond its keys and placeholders: nothing left in
// French or English but reviewed names, its own script, right-to-left paragraphs that start
// right to left, and no invisible or stray characters.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/texts/tools/catalogue_source.h"

namespace kivovpn::app::texts {

// Texts that read the same in every language: names and technical words. Country rows are
// allowed too.
const std::set<std::string, std::less<>>& SameInEveryLanguage();

// Whether the language is written in Latin letters (its exceptions are a reviewed list).
bool IsLatinScript(std::string_view code);

// The most keys a Latin-script language's exception list may hold: 2 % of the catalogue.
size_t MaxExceptions(size_t key_count);

// Every rule `other` breaks, one line each; empty when it passes. `exceptions` are the reviewed
// keys whose value may stay as in French or English (Latin-script languages only). French is
// the source and is not checked.
std::vector<std::string> CheckTranslation(const CatalogueSource& french,
                                          const CatalogueSource& english,
                                          const CatalogueSource& other,
                                          const std::set<std::string, std::less<>>& exceptions);

}  // namespace kivovpn::app::texts
