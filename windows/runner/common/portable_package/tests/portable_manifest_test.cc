/*
 * Tests the manifest parser on texts put together from a valid header and file lines. Line and
 * WithLines build the text without checking it, so broken fields reach the parser as given, and
 * Parse hands over the bytes. The tests cover the values read from a good text, the refusal of bad
 * texts with the output left alone, bundle names in subfolders and the limit on lines.
 */
#include "windows/runner/common/portable_package/portable_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivovpn::portable {
namespace {

const std::string kHash(64, 'a');
// Ends with a line feed, so file lines can be added directly; on its own it is one line short of
// the minimum of four.
const std::string kHeader = std::string(kPortableManifestHeaderLine) + "\nversion=1.2.3\n" +
                            std::string(kPortableManifestExcludeLine) + "\n";

std::string Line(std::string_view size, std::string_view hash, std::string_view path) {
  return "file=" + std::string(size) + "\t" + std::string(hash) + "\t" + std::string(path) + "\n";
}

std::string WithLines(std::initializer_list<std::string> lines) {
  std::string text = kHeader;
  for (const std::string& line : lines) text += line;
  return text;
}

bool Parse(const std::string& text, PortableManifest& manifest) {
  return ParsePortableManifest(
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), manifest);
}

bool Parses(const std::string& text) {
  PortableManifest manifest;
  return Parse(text, manifest);
}

TEST(ParsePortableManifest, ReadsVersionAndEntriesInLineOrder) {
  PortableManifest manifest;
  // Uses the largest allowed size, a digest in capitals that must come back in lower case, and a
  // path whose capitals must be kept.
  ASSERT_TRUE(Parse(WithLines({Line("536870912", std::string(64, 'F'), "Data/App.so"),
                               Line("7", kHash, "kivovpn_windows")}),
                    manifest));
  EXPECT_EQ(manifest.version, (integrity::RuntimeVersion{1, 2, 3}));
  ASSERT_EQ(manifest.entries.size(), 2u);
  EXPECT_EQ(manifest.entries[0].path, "Data/App.so");
  EXPECT_EQ(manifest.entries[0].size, 536870912u);
  EXPECT_EQ(manifest.entries[0].sha256, std::string(64, 'f'));
  EXPECT_EQ(manifest.entries[1].path, "kivovpn_windows");
  EXPECT_EQ(manifest.entries[1].size, 7u);
}

TEST(ParsePortableManifest, RefusesEveryBreachAndLeavesTheOutputAlone) {
  // A line the parser accepts, so the cases built with it are refused for something else.
  const std::string ok = Line("1", kHash, "a");
  // A few cases need working out. The three sizes 536870912, 536870912 and 1 are each allowed, but
  // their sum, 1073741825, is one past the total limit. "00000000001" has eleven digits where ten
  // are the most. "A" with "a", and "data" with "DATA/app.so", clash only because paths are
  // compared in lower case.
  const std::string cases[] = {
      "",
      kHeader,                                                  // 3 lines
      WithLines({ok}).substr(0, WithLines({ok}).size() - 1),    // no final line feed
      WithLines({ok, "\n"}),                                    // empty last line
      WithLines({Line("1", kHash, "a\r")}),
      WithLines({Line("1", kHash, std::string("a\0b", 3))}),
      "KIVOVPN_PORTABLE_V2\nversion=1.2.3\n" + std::string(kPortableManifestExcludeLine) + "\n" + ok,
      std::string(kPortableManifestHeaderLine) + "\nversion=1.02.3\n" +
          std::string(kPortableManifestExcludeLine) + "\n" + ok,
      std::string(kPortableManifestHeaderLine) + "\nversion=1.2\n" +
          std::string(kPortableManifestExcludeLine) + "\n" + ok,
      std::string(kPortableManifestHeaderLine) + "\nversion=1.2.3\nexclude=\n" + ok,
      WithLines({Line("0", kHash, "a")}),
      WithLines({Line("01", kHash, "a")}),
      WithLines({Line("536870913", kHash, "a")}),
      WithLines({Line("00000000001", kHash, "a")}),
      WithLines({Line("", kHash, "a")}),
      WithLines({Line("1x", kHash, "a")}),
      WithLines({Line("536870912", kHash, "a"), Line("536870912", kHash, "b"),
                 Line("1", kHash, "c")}),                       // total past 1 GiB
      WithLines({Line("1", std::string(63, 'a'), "a")}),
      WithLines({Line("1", std::string(63, 'a') + "g", "a")}),
      WithLines({"file=1\t" + kHash + "\ta\tb\n"}),             // a third TAB
      WithLines({"file=1\t" + kHash + "\n"}),
      WithLines({"files=1\t" + kHash + "\ta\n"}),
      WithLines({Line("1", kHash, "kivovpn-runtime.exe")}),
      WithLines({Line("1", kHash, "README-PORTABLE.txt")}),
      WithLines({Line("1", kHash, "portable-runtime.manifest")}),
      WithLines({Line("1", kHash, "kivovpn.portable")}),
      WithLines({Line("1", kHash, "a/../b")}),
      WithLines({Line("1", kHash, "con")}),
      WithLines({Line("1", kHash, "a/")}),
      WithLines({Line("1", kHash, "/a")}),
      WithLines({Line("1", kHash, "A"), Line("1", kHash, "a")}),
      WithLines({Line("1", kHash, "data"), Line("1", kHash, "DATA/app.so")}),
  };
  for (const std::string& text : cases) {
    PortableManifest manifest;
    // No case contains the version 9.9.9, so a parser that wrote to the output before refusing
    // would be caught below, even when the version line itself was good.
    manifest.version = {9, 9, 9};
    EXPECT_FALSE(Parse(text, manifest)) << text;
    EXPECT_EQ(manifest.version, (integrity::RuntimeVersion{9, 9, 9}));
    EXPECT_TRUE(manifest.entries.empty());
  }
}

TEST(ParsePortableManifest, AllowsBundleNamesInSubfolders) {
  // The bundle's names are reserved only directly in the portable folder, so the same names under
  // "docs/" are ordinary files.
  EXPECT_TRUE(Parses(WithLines({Line("1", kHash, "docs/kivovpn-runtime.exe"),
                                Line("1", kHash, "docs/README-PORTABLE.txt")})));
  EXPECT_TRUE(Parses(WithLines({Line("1", kHash, "kivovpn-runtime")})));
}

TEST(ParsePortableManifest, HoldsAtMost1027Lines) {
  std::string text = kHeader;
  // Three header lines and 1024 files give 1027 lines, the limit, and the extra line below makes
  // 1028. A line here has at most 78 bytes, so the text stays far below the 524288-byte limit and
  // the line count alone decides.
  for (int i = 0; i < 1024; ++i) text += Line("1", kHash, "f" + std::to_string(i));
  EXPECT_TRUE(Parses(text));
  EXPECT_FALSE(Parses(text + Line("1", kHash, "one-more")));
}

}  // namespace
}  // namespace kivovpn::portable
