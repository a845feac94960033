/*
 * Tests the text format of the runtime manifest through the parser, the validator for an already
 * filled manifest, and the path rule. Small builders put texts together from a three-line header
 * and one tab-separated line per file; many refused texts are an accepted text with a single flaw
 * added, so the flaw explains the refusal. Further tests check what a successful parse stores,
 * that a refused one leaves the output alone, and that changes made after parsing are caught when
 * the manifest is validated again.
 */
#include "windows/runner/common/runtime/runtime_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/runner/common/integrity/file_hash.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::runtime {
namespace {

// Sixty-four hex digits, the length the digest cases below accept; 63 and 65 are refused.
const std::string kDigestA(64, 'a');
const std::string kHeader = "KIVOVPN_RUNTIME_V1\nversion=1.0.17\nipc=1\n";

// Does no checking, so that bad lines can be built as easily as good ones. The path comes first
// among the parameters but last in the line: FileLine("x", "7") gives file=7, a TAB, 64 times the
// letter a, a TAB, x and a line feed.
std::string FileLine(std::string_view path, std::string_view size = "1",
                     std::string_view digest = kDigestA) {
  return "file=" + std::string(size) + "\t" + std::string(digest) + "\t" + std::string(path) + "\n";
}

// The file lines of every required file, size 1 each, except the one named.
std::string RequiredLines(std::string_view except = {}) {
  std::string lines;
  for (const std::string_view path : kExpectedRuntimeFiles) {
    if (path != except) lines += FileLine(path);
  }
  return lines;
}

std::string Minimal() { return kHeader + RequiredLines(); }

// The lines of the shipped 1.0.17 manifest: the required files (some written in capitals) and
// sixteen licence texts, 40 file lines in all.
std::string Shipped() {
  std::string text = kHeader;
  for (std::string_view path : kExpectedRuntimeFiles) {
    // Changes the loop's own copy of the view, not the table. The capitals matter because the
    // parser has to match required names without regard to case.
    if (path == "third_party_notices.md") path = "THIRD_PARTY_NOTICES.md";
    if (path == "wireguard_notice.md") path = "WIREGUARD_NOTICE.md";
    if (path == "openvpn-dco/notice.md") path = "openvpn-dco/NOTICE.md";
    if (path == "licenses/openvpn3-corresponding-source.zip") {
      path = "licenses/OpenVPN3-corresponding-source.zip";
    }
    text += FileLine(path, "4096");
  }
  // Names LICENSE-0.txt to LICENSE-15.txt; with the 24 required files they make the 40 lines.
  for (int i = 0; i < 16; ++i) text += FileLine("licenses/LICENSE-" + std::to_string(i) + ".txt");
  return text;
}

std::string WithExtraFiles(size_t count) {
  std::string text = Minimal();
  for (size_t i = 0; i < count; ++i) text += FileLine("extra/f" + std::to_string(i));
  return text;
}

// The span points into the string and copies nothing, so the text has to outlive its use. A
// temporary argument lasts until the end of the full expression, long enough for the parse call it
// is passed to.
std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool Parses(const std::string& text) {
  RuntimeManifest manifest;
  return ParseRuntimeManifest(Bytes(text), &manifest);
}

TEST(ParseRuntimeManifest, AcceptsExactlyTheGrammar) {
  const std::string bound = std::to_string(kMaxRuntimeBytes);
  // Of the 24 required files, the 23 besides the service have size 1: bound - 23 + 23 meets the
  // bound exactly, and bound - 22 + 23 passes it by one.
  const std::string bound_less_others = std::to_string(kMaxRuntimeBytes - 23);
  const std::string bound_less_others_plus_one = std::to_string(kMaxRuntimeBytes - 22);
  struct Case {
    std::string why;
    std::string text;
    bool accepted;
  };
  // The limits, worked out: three header lines and 128 file lines make 131, so one more file gives
  // 132 lines and a refusal. The 65537 bytes are the minimal text, padding up to the 65536-byte
  // limit and one line feed. The file of the whole bound fails by the sum, which the 24 required
  // files take past it. The NUL case passes an explicit length of 3, since a plain literal would
  // end at the NUL.
  const std::vector<Case> cases = {
      {"the required files", Minimal(), true},
      {"the shipped manifest", Shipped(), true},
      {"131 lines", WithExtraFiles(kMaxManifestEntries - kExpectedRuntimeFiles.size()), true},
      {"132 lines", WithExtraFiles(kMaxManifestEntries - kExpectedRuntimeFiles.size() + 1), false},
      {"header only", kHeader, false},
      {"empty", "", false},
      {"no final line feed", Minimal().substr(0, Minimal().size() - 1), false},
      {"an empty last line", Minimal() + "\n", false},
      {"CR LF line ends",
       "KIVOVPN_RUNTIME_V1\r\nversion=1.0.17\r\nipc=1\r\n" + RequiredLines(), false},
      {"a NUL byte", Minimal() + FileLine(std::string("a\0b", 3)), false},
      {"65537 bytes", Minimal() + std::string(kMaxManifestBytes - Minimal().size(), 'x') + "\n", false},
      {"header in other case", "kivovpn_runtime_v1\nversion=1.0.17\nipc=1\n" + RequiredLines(),
       false},
      {"version 01.0.17", "KIVOVPN_RUNTIME_V1\nversion=01.0.17\nipc=1\n" + RequiredLines(), false},
      {"version 1.0", "KIVOVPN_RUNTIME_V1\nversion=1.0\nipc=1\n" + RequiredLines(), false},
      {"ipc=2", "KIVOVPN_RUNTIME_V1\nversion=1.0.17\nipc=2\n" + RequiredLines(), false},
      {"lines swapped", "KIVOVPN_RUNTIME_V1\nipc=1\nversion=1.0.17\n" + RequiredLines(), false},
      {"a line without file=", Minimal() + "a\t" + kDigestA + "\tb\n", false},
      {"a third TAB", Minimal() + FileLine("x\ty"), false},
      {"one TAB", Minimal() + "file=1\t" + kDigestA + "\n", false},
      {"size 00", Minimal() + FileLine("x", "00"), false},
      {"size 01", Minimal() + FileLine("x", "01"), false},
      {"size 0", Minimal() + FileLine("x", "0"), false},
      {"empty size", Minimal() + FileLine("x", ""), false},
      {"size +1", Minimal() + FileLine("x", "+1"), false},
      {"size far beyond 64 bits", Minimal() + FileLine("x", "99999999999999999999999"), false},
      {"size 536870913", Minimal() + FileLine("x", std::to_string(kMaxRuntimeBytes + 1)), false},
      {"one file of the whole bound", kHeader + FileLine("x", bound) + RequiredLines(), false},
      {"sizes summing to the bound",
       kHeader + FileLine("kivovpn-service", bound_less_others) + RequiredLines("kivovpn-service"),
       true},
      {"sizes summing to one more",
       kHeader + FileLine("kivovpn-service", bound_less_others_plus_one) +
           RequiredLines("kivovpn-service"),
       false},
      {"uppercase digest", Minimal() + FileLine("x", "1", std::string(64, 'F')), true},
      {"digest of 63 digits", Minimal() + FileLine("x", "1", std::string(63, 'a')), false},
      {"digest of 65 digits", Minimal() + FileLine("x", "1", std::string(65, 'a')), false},
      {"digest with a non-hex letter", Minimal() + FileLine("x", "1", std::string(64, 'g')), false},
      {"an invalid path", Minimal() + FileLine("a b"), false},
      {"Tunnel.so and tunnel.so", Minimal() + FileLine("Tunnel.so"), false},
      {"a folder and a file in it",
       Minimal() + FileLine("licenses") + FileLine("licenses/a.txt"), false},
      {"a file and, later, its folder", Minimal() + FileLine("extra/a.txt") + FileLine("extra"),
       false},
      {"without vcruntime140_1.so", kHeader + RequiredLines("vcruntime140_1.so"), false},
      {"without kivovpn-service", kHeader + RequiredLines("kivovpn-service"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Parses(c.text), c.accepted) << c.why;
}

TEST(ParseRuntimeManifest, FillsTheManifestFromTheText) {
  // The service comes first, with capital hex digits and a size of its own, so the checks below
  // can tell that entries follow the order of the text and that digests are stored in lowercase.
  const std::string text = kHeader + FileLine("kivovpn-service", "7", std::string(64, 'C')) +
                           RequiredLines("kivovpn-service");
  RuntimeManifest manifest;
  uint32_t code = platform::kErrorGenFailure;
  ASSERT_TRUE(ParseRuntimeManifest(Bytes(text), &manifest, &code));
  EXPECT_EQ(code, platform::kErrorSuccess);
  EXPECT_EQ(integrity::FormatVersion(manifest.version), "1.0.17");
  EXPECT_EQ(manifest.ipc, 1u);
  ASSERT_EQ(manifest.entries.size(), kExpectedRuntimeFiles.size());
  EXPECT_EQ(manifest.entries[0].path, "kivovpn-service");
  EXPECT_EQ(manifest.entries[0].size, 7u);
  EXPECT_EQ(manifest.entries[0].sha256, std::string(64, 'c'));
  EXPECT_EQ(manifest.entries[1].path, kExpectedRuntimeFiles[1]);

  // The digest covers the whole text, its final line feed included.
  std::string whole;
  std::string without_line_feed;
  ASSERT_TRUE(integrity::Sha256HexOfBuffer(Bytes(text), whole));
  const std::string cut = text.substr(0, text.size() - 1);
  ASSERT_TRUE(integrity::Sha256HexOfBuffer(Bytes(cut), without_line_feed));
  EXPECT_EQ(manifest.digest, whole);
  EXPECT_NE(manifest.digest, without_line_feed);
}

TEST(ParseRuntimeManifest, RefusalLeavesTheManifestUntouchedAndReportsInvalidData) {
  RuntimeManifest manifest;
  manifest.ipc = 42;
  manifest.digest = "kept";
  uint32_t code = platform::kErrorSuccess;
  platform::SetLastError(platform::kErrorSuccess);
  // The bad line comes last, after a valid header and 24 valid file lines, so nothing gathered
  // from those may reach the output.
  const std::string text = Minimal() + FileLine("x", "01");
  EXPECT_FALSE(ParseRuntimeManifest(Bytes(text), &manifest, &code));
  EXPECT_EQ(code, platform::kErrorInvalidData);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidData);
  EXPECT_EQ(manifest.ipc, 42u);
  EXPECT_EQ(manifest.digest, "kept");
  EXPECT_TRUE(manifest.entries.empty());

  // A null output is refused with the same code even though the text is valid.
  EXPECT_FALSE(ParseRuntimeManifest(Bytes(Minimal()), nullptr, &code));
  EXPECT_EQ(code, platform::kErrorInvalidData);
}

TEST(ValidateRuntimeManifest, RechecksAManifestChangedAfterParsing) {
  RuntimeManifest parsed;
  ASSERT_TRUE(ParseRuntimeManifest(Bytes(Minimal()), &parsed));
  // The baseline: without it, a refusal below could come from something other than the change.
  ASSERT_TRUE(ValidateRuntimeManifest(parsed));

  struct Case {
    std::string why;
    void (*change)(RuntimeManifest&);
  };
  // Entry 3 set to the full bound is refused because the other 23 entries, of size 1, take the sum
  // 23 past it.
  const Case kCases[] = {
      {"version out of range", [](RuntimeManifest& m) { m.version.major = 256; }},
      {"ipc 2", [](RuntimeManifest& m) { m.ipc = 2; }},
      {"short digest", [](RuntimeManifest& m) { m.digest.pop_back(); }},
      {"no entries", [](RuntimeManifest& m) { m.entries.clear(); }},
      {"size 0", [](RuntimeManifest& m) { m.entries[3].size = 0; }},
      {"size beyond the bound", [](RuntimeManifest& m) { m.entries[3].size = kMaxRuntimeBytes; }},
      {"bad entry digest", [](RuntimeManifest& m) { m.entries[3].sha256 = "z"; }},
      {"bad path", [](RuntimeManifest& m) { m.entries[3].path = "../x"; }},
      {"129 entries",
       [](RuntimeManifest& m) {
         // Stops once the count is one above the limit: 24 entries grow by 105 to 129. The added
         // entries are well formed, so the count is what gets the manifest refused.
         for (int i = 0; m.entries.size() <= kMaxManifestEntries; ++i) {
           m.entries.push_back({"more/f" + std::to_string(i), 1, std::string(64, 'a')});
         }
       }},
  };
  for (const Case& c : kCases) {
    RuntimeManifest changed = parsed;
    c.change(changed);
    EXPECT_FALSE(ValidateRuntimeManifest(changed)) << c.why;
  }
}

TEST(IsValidManifestPath, KeepsTheFormatsNameRules) {
  struct Case {
    std::string path;
    bool valid;
  };
  // A device name is looked for in later components too, in either case and up to the first dot:
  // dir/Nul.tar.gz is refused for Nul, while console and com10 are longer names and pass. Win32
  // drops a trailing dot, so "a." and "a" would name the same file there; a leading dot is
  // accepted. The accented case is the UTF-8 form of a letter outside ASCII.
  const Case kCases[] = {
      {"kivovpn-service", true},
      {"openvpn-dco/win10/ovpn-dco.inf", true},
      {"a/b/c/d/e/f/g/h", true},     // eight components
      {"a/b/c/d/e/f/g/h/i", false},  // nine
      {std::string(kMaxManifestPathBytes, 'a'), true},
      {std::string(kMaxManifestPathBytes + 1, 'a'), false},
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"./a", false},
      {"a/../b", false},
      {"..", false},
      {"a.", false},
      {"a./b", false},
      {"a b", false},
      {"a\\b", false},
      {"a:b", false},
      {"caf\xc3\xa9", false},
      {".hidden", true},
      {"aux.txt", false},
      {"AUX", false},
      {"dir/Nul.tar.gz", false},
      {"con", false},
      {"prn.md", false},
      {"console", true},
      {"Com1.dll", false},
      {"lpt9", false},
      {"licenses/LPT5.txt", false},
      {"com0.dll", true},  // the numbered device names start at 1
      {"lpt0", true},
      {"com10.dll", true},
      {"comx", true},
  };
  for (const Case& c : kCases) EXPECT_EQ(IsValidManifestPath(c.path), c.valid) << c.path;
}

}  // namespace
}  // namespace kivovpn::runtime
