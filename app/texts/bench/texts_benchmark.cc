// The lookups a screen makes at every binding and keystroke: a text found in the catalogue, and
// the country search over every catalogue's names.
#include <benchmark/benchmark.h>

#include "app/texts/app_strings.h"

namespace kivovpn::app {
namespace {

void TextHit(benchmark::State& state) {
  const AppStrings strings = AppStrings::ForLanguage(AppLanguage::kEnglish);
  for (auto _ : state) benchmark::DoNotOptimize(strings.Text("Connexion rapide"));
}
BENCHMARK(TextHit);

void TextHitWithForLanguage(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(AppStrings::ForLanguage(AppLanguage::kEnglish).Text("Connexion"));
  }
}
BENCHMARK(TextHitWithForLanguage);

void TextRetryForm(benchmark::State& state) {
  const AppStrings strings = AppStrings::ForLanguage(AppLanguage::kEnglish);
  for (auto _ : state) benchmark::DoNotOptimize(strings.Text("Réessayez dans 30 secondes."));
}
BENCHMARK(TextRetryForm);

// A query that matches nothing reads every name of the country.
void CountryMatchesMiss(benchmark::State& state) {
  const AppStrings strings = AppStrings::ForLanguage(AppLanguage::kEnglish);
  const QString code = QStringLiteral("DE");
  const QString query = QStringLiteral("xyzzy");
  for (auto _ : state) benchmark::DoNotOptimize(strings.CountryMatches(code, query));
}
BENCHMARK(CountryMatchesMiss);

void CountryMatchesName(benchmark::State& state) {
  const AppStrings strings = AppStrings::ForLanguage(AppLanguage::kEnglish);
  const QString code = QStringLiteral("US");
  const QString query = QStringLiteral("états");
  for (auto _ : state) benchmark::DoNotOptimize(strings.CountryMatches(code, query));
}
BENCHMARK(CountryMatchesName);

}  // namespace
}  // namespace kivovpn::app
