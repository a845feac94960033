// Every French sentence the app core and the account client write into a message field reaches the
// screen through the catalogue, so each must be one of its keys; a sentence that is not stays
// French in every language. Failure messages carried by exceptions never reach a screen and are
// left out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kivovpn::app::texts {
namespace {

namespace fs = std::filesystem;

struct Literal {
  std::string text;
  // The source before the literal, for the throw check.
  std::string before;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The string literals of a C++ source, with adjacent literals joined as the compiler joins them;
// comments and character literals are skipped. Only the escapes the sources use are decoded.
std::vector<Literal> StringLiterals(const std::string& source) {
  std::vector<Literal> literals;
  size_t i = 0;
  bool joining = false;
  const auto skip_space_and_comments = [&](size_t at) {
    while (at < source.size()) {
      if (std::isspace(static_cast<unsigned char>(source[at]))) {
        ++at;
      } else if (source.compare(at, 2, "//") == 0) {
        at = source.find('\n', at);
        if (at == std::string::npos) return source.size();
      } else if (source.compare(at, 2, "/*") == 0) {
        at = source.find("*/", at);
        if (at == std::string::npos) return source.size();
        at += 2;
      } else {
        break;
      }
    }
    return at;
  };
  while (i < source.size()) {
    const char c = source[i];
    if (source.compare(i, 2, "//") == 0 || source.compare(i, 2, "/*") == 0) {
      i = skip_space_and_comments(i);
      continue;
    }
    if (c == '\'') {
      for (++i; i < source.size() && source[i] != '\''; ++i) {
        if (source[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '"') {
      ++i;
      continue;
    }
    std::string text;
    const size_t start = i;
    for (++i; i < source.size() && source[i] != '"'; ++i) {
      if (source[i] == '\\' && i + 1 < source.size()) {
        ++i;
        text += source[i] == 'n' ? '\n' : source[i];
      } else {
        text += source[i];
      }
    }
    ++i;
    if (joining) {
      literals.back().text += text;
    } else {
      literals.push_back(
          {std::move(text), source.substr(start > 80 ? start - 80 : 0, start > 80 ? 80 : start)});
    }
    const size_t next = skip_space_and_comments(i);
    joining = next < source.size() && source[next] == '"';
    i = next;
  }
  return literals;
}

// The source without its comments (literals kept), so a constant named in a comment is no use.
std::string WithoutComments(const std::string& source) {
  std::string code;
  for (size_t i = 0; i < source.size();) {
    if (source.compare(i, 2, "//") == 0) {
      i = source.find('\n', i);
      if (i == std::string::npos) break;
    } else if (source.compare(i, 2, "/*") == 0) {
      i = source.find("*/", i);
      if (i == std::string::npos) break;
      i += 2;
    } else if (source[i] == '"' || source[i] == '\'') {
      const char quote = source[i];
      size_t end = i + 1;
      while (end < source.size() && source[end] != quote) end += source[end] == '\\' ? 2 : 1;
      code.append(source, i, end + 1 - i);
      i = end + 1;
    } else {
      code += source[i++];
    }
  }
  return code;
}

bool StartsWithCapital(const std::string& text) {
  if (text.empty()) return false;
  if (text[0] >= 'A' && text[0] <= 'Z') return true;
  // The capitals with accents French sentences start with: É, È, Ê, À, Â, Ç, Ô, Î.
  for (std::string_view capital : {"É", "È", "Ê", "À", "Â", "Ç", "Ô", "Î"}) {
    if (text.starts_with(capital)) return true;
  }
  return false;
}

// Capital first, a space, and the end of a sentence or a question.
bool IsSentence(const std::string& text) {
  return StartsWithCapital(text) && text.find(' ') != std::string::npos &&
         (text.ends_with(".") || text.ends_with("…") || text.ends_with("?"));
}

// English messages are plain ASCII and use none of these words.
bool IsFrench(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return true;
  }
  static const std::regex kFrenchWord(
      R"(\b(le|la|les|de|des|du|un|une|votre|vos|vous|pas|est|sont|et|pour|sur|avec|dans|ce|)"
      R"(cette|cet|ne|puis|invalide|absent|absente|indisponible|inconnu)\b)",
      std::regex::icase);
  return std::regex_search(text, kFrenchWord);
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether the call that `at` is the first argument of is thrown: "throw Name(" before it.
bool ThrownAt(const std::string& code, size_t at) {
  size_t i = at;
  const auto skip_space = [&] {
    while (i > 0 && std::isspace(static_cast<unsigned char>(code[i - 1]))) --i;
  };
  skip_space();
  if (i == 0 || code[i - 1] != '(') return false;
  --i;
  skip_space();
  const size_t name_end = i;
  while (i > 0 && (IsWordChar(code[i - 1]) || code[i - 1] == ':')) --i;
  if (i == name_end) return false;
  skip_space();
  return i >= 5 && code.compare(i - 5, 5, "throw") == 0;
}

// An exception's message: thrown in place, or held in a constant that is only ever thrown.
bool IsThrownMessage(const Literal& literal, const std::string& all_code) {
  if (ThrownAt(literal.before, literal.before.size())) return true;
  static const std::regex kConstant(R"((k[A-Z]\w*)(\[\])?\s*=\s*$)");
  std::smatch constant;
  if (!std::regex_search(literal.before, constant, kConstant)) return false;
  const std::string name = constant[1].str();
  int uses = 0;
  int throws = 0;
  for (size_t at = all_code.find(name); at != std::string::npos;
       at = all_code.find(name, at + name.size())) {
    const size_t end = at + name.size();
    if ((at > 0 && IsWordChar(all_code[at - 1])) ||
        (end < all_code.size() && IsWordChar(all_code[end]))) {
      continue;
    }
    ++uses;
    if (ThrownAt(all_code, at)) ++throws;
  }
  // Every use but the definition is a throw.
  return throws > 0 && throws == uses - 1;
}

// A key with placeholders matches the text it fills in.
bool MatchesTemplate(const std::string& text, const std::vector<std::regex>& templates) {
  for (const std::regex& pattern : templates) {
    if (std::regex_match(text, pattern)) return true;
  }
  return false;
}

std::regex TemplatePattern(const std::string& key) {
  static const std::regex kSpecial(R"([.^$|()\[\]*+?\\])");
  const std::string escaped = std::regex_replace(key, kSpecial, R"(\$&)");
  return std::regex(std::regex_replace(escaped, std::regex(R"(\{\w+\})"), ".+"));
}

TEST(CoreTextLiterals, EveryFrenchSentenceIsACatalogueKey) {
  const nlohmann::json french =
      nlohmann::json::parse(ReadFile(fs::path(KIVOVPN_CATALOGUE_FOLDER) / "fr.json"));
  std::set<std::string> keys;
  std::vector<std::regex> templates;
  for (const auto& [key, value] : french.items()) {
    keys.insert(key);
    if (key.find('{') != std::string::npos) templates.push_back(TemplatePattern(key));
  }
  ASSERT_GT(keys.size(), 600u);

  std::vector<fs::path> files;
  for (const char* area : {"app/model", "app/bridges", "app/core", "app/account"}) {
    for (const auto& entry :
         fs::recursive_directory_iterator(fs::path(KIVOVPN_SOURCE_DIR) / area)) {
      const std::string path = entry.path().generic_string();
      if (!entry.is_regular_file() || path.find("/tests/") != std::string::npos ||
          path.find("/testing/") != std::string::npos || path.find("/fuzz/") != std::string::npos ||
          path.find("/bench/") != std::string::npos) {
        continue;
      }
      if (entry.path().extension() == ".cc" || entry.path().extension() == ".h") {
        files.push_back(entry.path());
      }
    }
  }
  ASSERT_GT(files.size(), 50u);
  std::string all_sources;
  for (const fs::path& file : files) all_sources += WithoutComments(ReadFile(file));

  size_t sentences = 0;
  for (const fs::path& file : files) {
    for (const Literal& literal : StringLiterals(ReadFile(file))) {
      if (!IsSentence(literal.text) || !IsFrench(literal.text)) continue;
      if (IsThrownMessage(literal, all_sources)) continue;
      ++sentences;
      EXPECT_TRUE(keys.contains(literal.text) || MatchesTemplate(literal.text, templates))
          << file.generic_string() << ": \"" << literal.text << "\" is not a catalogue key";
    }
  }
  // The scan found the texts it is about.
  EXPECT_GT(sentences, 100u);
}

TEST(CoreTextLiterals, TheScanReadsSourcesAsTheCompilerDoes) {
  const std::string source = R"cc(
    // "Une phrase en commentaire."
    constexpr char kText[] =
        "Le tunnel VPN est toujours actif. "
        "Réessayez la déconnexion.";
    const char quote = '"';
    /* "Encore un commentaire." */ const char* url = "https://exemple.fr/a";
    throw FormatError("Profil invalide.");
  )cc";
  const std::vector<Literal> literals = StringLiterals(source);
  ASSERT_EQ(literals.size(), 3u);
  EXPECT_EQ(literals[0].text, "Le tunnel VPN est toujours actif. Réessayez la déconnexion.");
  EXPECT_EQ(literals[1].text, "https://exemple.fr/a");
  EXPECT_TRUE(IsThrownMessage(literals[2], WithoutComments(source)));
  EXPECT_FALSE(IsThrownMessage(literals[0], WithoutComments(source)));
  // Named in a comment, a thrown constant is still thrown only.
  const std::string thrown_constant = R"cc(
    constexpr char kMissing[] = "Clé absente.";
    // kMissing is what a null reply fails with.
    if (!key) throw StateError(kMissing);
  )cc";
  EXPECT_TRUE(
      IsThrownMessage(StringLiterals(thrown_constant)[0], WithoutComments(thrown_constant)));

  struct Case {
    std::string_view text;
    bool french_sentence;
  };
  const Case cases[] = {
      {"Réessayez dans {seconds} secondes.", true},
      {"Appareil invalide.", true},
      {"Votre session a expiré…", true},
      {"Voulez-vous quitter ?", true},
      {"The transfer was dropped.", false},
      {"Malformed JSON.", false},
      {"réessayez plus tard.", false},
      {"Réessayez", false},
      {"Réessayez plus tard", false},
  };
  for (const Case& c : cases) {
    const std::string text(c.text);
    EXPECT_EQ(IsSentence(text) && IsFrench(text), c.french_sentence) << c.text;
  }
  const std::vector<std::regex> templates = {TemplatePattern("Réessayez dans {seconds} secondes.")};
  EXPECT_TRUE(MatchesTemplate("Réessayez dans 30 secondes.", templates));
  EXPECT_FALSE(MatchesTemplate("Réessayez dans 30 minutes.", templates));
}

}  // namespace
}  // namespace kivovpn::app::texts
