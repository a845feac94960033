// Writes, for each catalogue language, the names ICU gives the 21 server countries, as one JSON
// object per language: the first draft of the country rows, reviewed like any other value.
//   g++ -std=c++20 -O1 app/texts/tools/country_names.cc -licuuc -o /tmp/country_names
//   /tmp/country_names es de ja > draft.json
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kCountries[] = {"AT", "AU", "BE", "CA", "CH", "DE", "DK",
                                      "ES", "FI", "FR", "GB", "IE", "IT", "JP",
                                      "NL", "NO", "PL", "PT", "SE", "SG", "US"};

}  // namespace

int main(int argc, char** argv) {
  std::printf("{\n");
  for (int i = 1; i < argc; ++i) {
    const icu::Locale language = icu::Locale::createCanonical(argv[i]);
    std::printf("  \"%s\": {\n", argv[i]);
    for (size_t c = 0; c < std::size(kCountries); ++c) {
      icu::UnicodeString name;
      icu::Locale(nullptr, kCountries[c]).getDisplayCountry(language, name);
      std::string utf8;
      name.toUTF8String(utf8);
      std::printf("    \"@country:%s\": \"%s\"%s\n", kCountries[c], utf8.c_str(),
                  c + 1 < std::size(kCountries) ? "," : "");
    }
    std::printf("  }%s\n", i + 1 < argc ? "," : "");
  }
  std::printf("}\n");
  return 0;
}
