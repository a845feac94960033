/*
 * Runs tables of good and bad input through the readers for update versions, release manifests and
 * the environment map, and checks how releases compare and how the enumerations are named. Outcome
 * turns a reader's result into text, "ok" or the message of the FormatError, so accepted and
 * refused input can share one table. Manifest and Environment each start from a valid input and
 * lay a row's changes over it, so a row states only what differs and its outcome can be put down
 * to that difference.
 */
#include "app/account/windows_update_models.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;

// 64 digits in mixed case; ReadsAManifest expects the lowercase form back, which shows that the
// reader lowers the digest.
constexpr char kSha256[] = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789ABCDEF";

// What a reader came to: "ok" or the FormatError's message.
template <typename Read>
std::string Outcome(Read read) {
  try {
    // The value read is dropped. Only a FormatError becomes text, so an exception of another type
    // leaves this helper and fails the test instead of passing as a refusal.
    read();
    return "ok";
  } catch (const FormatError& error) {
    return error.message();
  }
}

// A version is exactly three parts of ASCII digits, at most 255, 255 and 65535. A part may have up
// to five digits, leading zeros included: 00001 reads as 1, while 000001 is refused for its length
// although its value would fit. Signs, spaces and empty parts are refused too.
TEST(WindowsUpdateVersion, ParseTable) {
  const struct {
    const char* text;
    const char* canonical;  // null: refused
  } kCases[] = {
      {"1.2.3", "1.2.3"},
      {"001.2.3", "1.2.3"},
      {"0.0.0", "0.0.0"},
      {"255.255.65535", "255.255.65535"},
      {"00000.0.00001", "0.0.1"},
      {"1.2", nullptr},
      {"1.2.3.4", nullptr},
      {"256.0.0", nullptr},
      {"0.256.0", nullptr},
      {"0.0.65536", nullptr},
      {"000001.0.0", nullptr},
      {"1..3", nullptr},
      {"1.2.", nullptr},
      {".1.2", nullptr},
      {"1.2.3 ", nullptr},
      {"+1.2.3", nullptr},
      {"-1.2.3", nullptr},
      {"1.2.x", nullptr},
      {"", nullptr},
      {"1.2.\xD9\xA3", nullptr},
  };
  for (const auto& c : kCases) {
    // The null has to be sorted out first, since comparing a std::string with a null char pointer
    // is undefined.
    if (c.canonical == nullptr) {
      EXPECT_EQ(Outcome([&] { WindowsUpdateVersion::Parse(c.text); }), kInvalidWindowsUpdateVersion)
          << c.text;
    } else {
      EXPECT_EQ(WindowsUpdateVersion::Parse(c.text).ToString(), c.canonical) << c.text;
    }
  }
}

// Parts compare as numbers and the first that differs decides: 0.0.9 is below 0.0.10, which a text
// comparison would turn round, and 2.0.0 is above 1.255.65535 whatever follows the first part.
TEST(WindowsUpdateVersion, ComparesPartByPart) {
  const struct {
    const char* a;
    const char* b;
    // The exact result of CompareTo, not just its sign: the checks below compare for equality, so
    // -5 would fail where -1 is expected.
    int sign;
  } kCases[] = {
      {"1.2.3", "1.2.2", 1},       {"1.2.3", "001.2.3", 0}, {"1.2.3", "1.3.0", -1},
      {"2.0.0", "1.255.65535", 1}, {"0.0.9", "0.0.10", -1},
  };
  for (const auto& c : kCases) {
    const auto a = WindowsUpdateVersion::Parse(c.a);
    const auto b = WindowsUpdateVersion::Parse(c.b);
    EXPECT_EQ(a.CompareTo(b), c.sign) << c.a << " " << c.b;
    // Swapping the sides must negate the result, and equality must agree with a result of 0, as
    // for 1.2.3 and 001.2.3.
    EXPECT_EQ(b.CompareTo(a), -c.sign) << c.a << " " << c.b;
    EXPECT_EQ(a == b, c.sign == 0) << c.a << " " << c.b;
  }
}

// A valid portable manifest with the changes laid over it. A key in the changes replaces the base
// value or is added, and one that holds Removed() is erased.
Json Manifest(Json changes = Json::object()) {
  Json manifest = {{"version", "1.4.0"},
                   {"download_url", "https://updates.example/win/KivoVPN-1.4.0.zip"},
                   {"sha256", kSha256},
                   {"release_notes", "Corrections."},
                   {"min_windows_build", 19045}};
  for (auto& [key, value] : changes.items()) {
    if (value.is_discarded()) {
      manifest.erase(key);
    } else {
      manifest[key] = value;
    }
  }
  return manifest;
}

// The mark for a key that Manifest leaves out. A JSON null cannot serve, because null is a case of
// its own: without min_windows_build a manifest is read, with a null there it is refused.
Json Removed() { return Json(Json::value_t::discarded); }

TEST(WindowsUpdateRelease, ReadsAManifest) {
  const WindowsUpdateRelease release =
      WindowsUpdateRelease::FromJson(Manifest(), WindowsUpdatePackage::kPortable);
  EXPECT_EQ(release.version().ToString(), "1.4.0");
  EXPECT_EQ(release.download_url().Text(), "https://updates.example/win/KivoVPN-1.4.0.zip");
  EXPECT_EQ(release.sha256(), "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_EQ(release.release_notes(), "Corrections.");
  EXPECT_EQ(release.min_windows_build(), 19045);
  EXPECT_EQ(release.package(), WindowsUpdatePackage::kPortable);
  EXPECT_TRUE(release.SupportsAutomaticUpdate());
  EXPECT_FALSE(release.RequiresManualInstallation());
}

// Three messages tell which group of checks refused the manifest. Missing keys, wrong types,
// lengths, bad characters, user information in the address and a malformed digest give the
// manifest error; scheme, port, fragment and file ending give the address error; the version's
// text comes last. The rows with several faults pin that order.
TEST(WindowsUpdateRelease, ManifestTable) {
  const std::string manifest_error = kInvalidWindowsUpdateManifest;
  const std::string url_error = kInvalidWindowsUpdateUrl;
  const std::string version_error = kInvalidWindowsUpdateVersion;
  // The prefix has 18 characters and ".zip" has 4, so 8192 - 22 letters make an address of exactly
  // 8,192, the longest accepted. The row that adds an "x" makes 8,193 and is refused.
  const std::string long_path = "https://u.example/" + std::string(8192 - 22, 'a') + ".zip";
  // 8,192 UTF-16 units in 8,194 bytes: the length passes, the character does not.
  const std::string long_in_bytes =
      "https://u.example/" + std::string(8190 - 22, 'a') + ".zip" + "\xF0\x9F\x94\x91";
  const struct {
    Json changes;
    // Decides which file endings the address may have: .zip for portable, .exe or .msi for an
    // installer, in either case. The ending is the path's, so a.zip?x=.exe is no installer.
    WindowsUpdatePackage package;
    // The release notes are limited in bytes, unlike the address: 16,384 letters pass, but 16,383
    // letters and one two-byte character make 16,385 bytes and fail, though they are still 16,384
    // UTF-16 units.
    std::string expected;
  } kCases[] = {
      {Json::object(), WindowsUpdatePackage::kPortable, "ok"},
      {{{"min_windows_build", Removed()}}, WindowsUpdatePackage::kPortable, "ok"},
      {{{"min_windows_build", nullptr}}, WindowsUpdatePackage::kPortable, manifest_error},
      {{{"min_windows_build", 0}}, WindowsUpdatePackage::kPortable, manifest_error},
      {{{"min_windows_build", 2147483647}}, WindowsUpdatePackage::kPortable, "ok"},
      {{{"min_windows_build", 2147483648}}, WindowsUpdatePackage::kPortable, manifest_error},
      {{{"min_windows_build", 19045.0}}, WindowsUpdatePackage::kPortable, manifest_error},
      {{{"min_windows_build", "19045"}}, WindowsUpdatePackage::kPortable, manifest_error},
      {{{"version", Removed()}}, WindowsUpdatePackage::kPortable, manifest_error},
      {{{"version", 1}}, WindowsUpdatePackage::kPortable, manifest_error},
      {{{"download_url", Removed()}}, WindowsUpdatePackage::kPortable, manifest_error},
      {{{"download_url", long_path}}, WindowsUpdatePackage::kPortable, "ok"},
      {{{"download_url", long_path + "x"}}, WindowsUpdatePackage::kPortable, manifest_error},
      {{{"download_url", long_in_bytes}}, WindowsUpdatePackage::kPortable, url_error},
      {{{"download_url", "https://u.example/a b.zip"}},
       WindowsUpdatePackage::kPortable,
       manifest_error},
      {{{"download_url", "https://u.example/a.zip\x7F"}},
       WindowsUpdatePackage::kPortable,
       manifest_error},
      {{{"download_url", "HTTPS://user:pw@u.example/a.zip"}},
       WindowsUpdatePackage::kPortable,
       manifest_error},
      // An at sign after the authority is the path's, and a path may hold one.
      {{{"download_url", "https://u.example/@a.zip"}}, WindowsUpdatePackage::kPortable, "ok"},
      {{{"download_url", "https://u.example/a.zip#part"}},
       WindowsUpdatePackage::kPortable,
       url_error},
      {{{"download_url", "http://u.example/a.zip"}}, WindowsUpdatePackage::kPortable, url_error},
      {{{"download_url", "https://u.example:0/a.zip"}}, WindowsUpdatePackage::kPortable, url_error},
      {{{"download_url", "https://u.example/a.exe"}}, WindowsUpdatePackage::kPortable, url_error},
      {{{"download_url", "https://u.example/a.zip?x=.exe"}},
       WindowsUpdatePackage::kInstaller,
       url_error},
      {{{"download_url", "https://u.example/a.EXE"}}, WindowsUpdatePackage::kInstaller, "ok"},
      {{{"download_url", "https://u.example/a.MSI"}}, WindowsUpdatePackage::kInstaller, "ok"},
      {{{"download_url", "https://u.example/a.zip"}}, WindowsUpdatePackage::kInstaller, url_error},
      {{{"sha256", std::string(kSha256).substr(1)}},
       WindowsUpdatePackage::kPortable,
       manifest_error},
      {{{"sha256", std::string(63, 'a') + "g"}}, WindowsUpdatePackage::kPortable, manifest_error},
      {{{"sha256", nullptr}}, WindowsUpdatePackage::kPortable, manifest_error},
      {{{"release_notes", ""}}, WindowsUpdatePackage::kPortable, "ok"},
      {{{"release_notes", Removed()}}, WindowsUpdatePackage::kPortable, manifest_error},
      {{{"release_notes", std::string(16384, 'n')}}, WindowsUpdatePackage::kPortable, "ok"},
      {{{"release_notes", std::string(16383, 'n') + "\xC3\xA9"}},
       WindowsUpdatePackage::kPortable,
       manifest_error},
      {{{"release_notes", std::string("a\0b", 3)}},
       WindowsUpdatePackage::kPortable,
       manifest_error},
      {{{"version", "1.4"}}, WindowsUpdatePackage::kPortable, version_error},
      // The groups run in order: a bad address wins over a bad version.
      {{{"version", "1.4"}, {"download_url", "https://u.example/a.exe"}},
       WindowsUpdatePackage::kPortable,
       url_error},
      {{{"version", "1.4"}, {"sha256", "x"}, {"download_url", "https://u.example/a.exe"}},
       WindowsUpdatePackage::kPortable,
       manifest_error},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Outcome([&] { WindowsUpdateRelease::FromJson(Manifest(c.changes), c.package); }),
              c.expected)
        << c.changes.dump();
  }
  // A manifest that is no object must be refused with the reader's own FormatError; a type error
  // from the JSON library would pass through Outcome and fail the test.
  EXPECT_EQ(Outcome([] {
              WindowsUpdateRelease::FromJson(Json::array(), WindowsUpdatePackage::kPortable);
            }),
            manifest_error);
}

// Both .exe and .msi are accepted as installers, but only the .exe can be run automatically; an
// .msi is left to the user.
TEST(WindowsUpdateRelease, PackageKindsAndArtifacts) {
  const struct {
    const char* url;
    WindowsUpdatePackage package;
    bool automatic;
    bool manual;
  } kCases[] = {
      {"https://u.example/a.zip", WindowsUpdatePackage::kPortable, true, false},
      {"https://u.example/a.ZIP", WindowsUpdatePackage::kPortable, true, false},
      {"https://u.example/a.exe", WindowsUpdatePackage::kInstaller, true, false},
      {"https://u.example/a.MSI", WindowsUpdatePackage::kInstaller, false, true},
  };
  for (const auto& c : kCases) {
    const auto release =
        WindowsUpdateRelease::FromJson(Manifest({{"download_url", c.url}}), c.package);
    EXPECT_EQ(release.SupportsAutomaticUpdate(), c.automatic) << c.url;
    EXPECT_EQ(release.RequiresManualInstallation(), c.manual) << c.url;
  }

  const auto base = WindowsUpdateRelease::FromJson(Manifest(), WindowsUpdatePackage::kPortable);
  const struct {
    Json changes;
    // SameArtifact compares the values as read, not their text: 001.004.000 equals 1.4.0, and the
    // address matches despite the case of its scheme and host and the default port 443. Notes do
    // not count, while a minimum build that differs or is absent does.
    bool same;
  } kArtifacts[] = {
      {{{"release_notes", "Other notes."}}, true},
      // The digest's case does not count.
      {{{"sha256", "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef"}}, true},
      {{{"download_url", "HTTPS://UPDATES.example:443/win/KivoVPN-1.4.0.zip"}}, true},
      {{{"version", "001.004.000"}}, true},
      {{{"version", "1.4.1"}}, false},
      {{{"download_url", "https://updates.example/win/KivoVPN-1.4.0b.zip"}}, false},
      {{{"sha256", std::string(64, 'f')}}, false},
      {{{"min_windows_build", 22000}}, false},
      {{{"min_windows_build", Removed()}}, false},
  };
  for (const auto& c : kArtifacts) {
    const auto other =
        WindowsUpdateRelease::FromJson(Manifest(c.changes), WindowsUpdatePackage::kPortable);
    EXPECT_EQ(base.SameArtifact(other), c.same) << c.changes.dump();
    // The relation has to hold in both directions, so that it does not matter which release is the
    // older one.
    EXPECT_EQ(other.SameArtifact(base), c.same) << c.changes.dump();
  }
  // The address must end in .exe here, since kInstaller refuses the base manifest's .zip. The two
  // releases therefore differ in address as well as in kind.
  const auto installer = WindowsUpdateRelease::FromJson(
      Manifest({{"download_url", "https://updates.example/win/KivoVPN-1.4.0.zip.exe"}}),
      WindowsUpdatePackage::kInstaller);
  EXPECT_FALSE(base.SameArtifact(installer));
}

TypedValue Environment(TypedValueMap changes = {}) {
  TypedValueMap map{{"version", "1.3.9"},
                    {"windows_build", int32_t{22631}},
                    {"arch", "x64"},
                    {"installation_mode", "portable"}};
  for (auto& [key, value] : changes) {
    // Null stands for removal, so the rows with TypedValue() test an absent key and not a key that
    // holds null.
    if (value.IsNull()) {
      map.erase(key);
    } else {
      map.insert_or_assign(key, value);
    }
  }
  return map;
}

// A missing key, a wrong type or an unknown name gives the environment's message, but a version
// that is text and does not parse keeps the version's own message. Names match by exact case, so
// X64 is refused. The build may come as a 32-bit or 64-bit integer as long as its value lies
// within 1 to 2147483647; 22631.0 is refused for its type.
TEST(WindowsUpdateEnvironment, EnvironmentTable) {
  const std::string invalid = kInvalidWindowsUpdateEnvironment;
  const struct {
    TypedValueMap changes;  // a null value removes the key
    std::string expected;
  } kCases[] = {
      {{}, "ok"},
      {{{"windows_build", int64_t{2147483647}}}, "ok"},
      {{{"windows_build", int64_t{2147483648}}}, invalid},
      {{{"windows_build", int32_t{0}}}, invalid},
      {{{"windows_build", 22631.0}}, invalid},
      {{{"windows_build", "22631"}}, invalid},
      {{{"windows_build", TypedValue()}}, invalid},
      {{{"arch", "arm64"}}, "ok"},
      {{{"arch", "x86"}}, "ok"},
      {{{"arch", "X64"}}, invalid},
      {{{"arch", "ia64"}}, invalid},
      {{{"installation_mode", "installed"}}, "ok"},
      {{{"installation_mode", "unavailable"}}, "ok"},
      {{{"installation_mode", "Portable"}}, invalid},
      {{{"installation_mode", int32_t{1}}}, invalid},
      {{{"version", int32_t{1}}}, invalid},
      {{{"version", TypedValue()}}, invalid},
      {{{"version", "1.3"}}, kInvalidWindowsUpdateVersion},
      {{{"extra", "ignored"}}, "ok"},
  };
  for (const auto& c : kCases) {
    const TypedValue map = Environment(c.changes);
    EXPECT_EQ(Outcome([&] { WindowsUpdateEnvironment::FromMap(*map.AsMap()); }), c.expected);
  }
  // The temporary map is gone when this statement ends, so the fields checked below must not refer
  // into it.
  const WindowsUpdateEnvironment environment =
      WindowsUpdateEnvironment::FromMap(*Environment().AsMap());
  EXPECT_EQ(environment.version.ToString(), "1.3.9");
  EXPECT_EQ(environment.windows_build, 22631);
  EXPECT_EQ(environment.arch, "x64");
  EXPECT_EQ(environment.installation_mode, WindowsInstallationMode::kPortable);
}

// The text form is the type's name, a dot and the name from NameOf, which starts in lower case:
// kNoUpdate gives noUpdate.
TEST(WindowsUpdateEnumerations, NamesAndTextForms) {
  EXPECT_EQ(NameOf(WindowsUpdateStatus::kNoUpdate), "noUpdate");
  EXPECT_EQ(ToString(WindowsUpdateStatus::kDisabledForTesting),
            "WindowsUpdateStatus.disabledForTesting");
  EXPECT_EQ(ToString(UpdateOperation::kDiscard), "UpdateOperation.discard");
  EXPECT_EQ(ToString(WindowsUpdatePackage::kInstaller), "WindowsUpdatePackage.installer");
  EXPECT_EQ(ToString(WindowsInstallationMode::kUnavailable), "WindowsInstallationMode.unavailable");
  for (const auto mode : {WindowsInstallationMode::kInstalled, WindowsInstallationMode::kPortable,
                          WindowsInstallationMode::kUnavailable}) {
    // InstallationModeNamed must undo NameOf for each mode; a name it does not know gives no value
    // instead of an exception.
    EXPECT_EQ(InstallationModeNamed(NameOf(mode)), mode);
  }
  EXPECT_EQ(InstallationModeNamed("unknown"), std::nullopt);
}

}  // namespace
}  // namespace kivovpn::app
