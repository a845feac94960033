// The catalogue tool as the build runs it: a folder that holds a file the build must not take
// fails it, and nothing is written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::app::texts {
namespace {

namespace fs = std::filesystem;

// Both catalogues hold the same three keys in the same order, and the first test shows the tool
// accepting the pair. The refused cases below depart from this pair in name, content or presence.
constexpr std::string_view kFrench =
    R"({"Fermer": "Fermer", "Annuler": "Annuler", "@country:FR": "France"})";
constexpr std::string_view kEnglish =
    R"({"Fermer": "Close", "Annuler": "Cancel", "@country:FR": "France"})";

void Write(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the tool over every file of `folder`; its exit status.
int RunTool(const fs::path& folder, const fs::path& out) {
  // The two output paths come first and the inputs follow. Each path is wrapped in single quotes
  // so that the shell passes one with spaces as a single argument.
  std::string command = std::string(KIVOVPN_CATALOGUE_TOOL) + " '" + (out / "block.bin").string() +
                        "' '" + (out / "embedding.cc").string() + "'";
  // Directory iteration has no specified order, so fr.json may reach the tool before or after the
  // other files.
  for (const auto& entry : fs::directory_iterator(folder)) {
    command += " '" + entry.path().string() + "'";
  }
  // The tool's error output is discarded. Callers only compare the result with 0, since
  // std::system returns a platform-dependent status.
  return std::system((command + " 2>/dev/null").c_str());
}

TEST(CatalogueTool, WritesTheBlockAndTheSourceThatEmbedsIt) {
  const platform::TempRoot root;
  const fs::path folder = root.path() / "catalogues";
  fs::create_directories(folder);
  Write(folder / "fr.json", kFrench);
  Write(folder / "en.json", kEnglish);
  ASSERT_EQ(RunTool(folder, root.path()), 0);

  const std::string block = ReadAll(root.path() / "block.bin");
  // ReadAll returns an empty string for a file it cannot open, so this also stops the test when
  // the block was never written.
  ASSERT_GE(block.size(), 16u);
  EXPECT_EQ(block.substr(0, 4), "KVCT");
  EXPECT_NE(block.find("Close"), std::string::npos);
  const std::string source = ReadAll(root.path() / "embedding.cc");
  // The directive sits inside a string literal of the generated source, so its quotes appear there
  // as backslash and quote, and the search text must contain both characters.
  EXPECT_NE(source.find(".incbin \\\"" + (root.path() / "block.bin").string() + "\\\""),
            std::string::npos);
  // The source must state the block's exact size: a block of 4096 bytes needs "4096u}" in it.
  EXPECT_NE(source.find(std::to_string(block.size()) + "u}"), std::string::npos);
  EXPECT_EQ(source.find("Close"), std::string::npos);  // no text becomes a C++ literal
}

TEST(CatalogueTool, RefusesAFolderWithAFileItMustNotTake) {
  struct Case {
    std::string_view name;
    std::string_view content;  // written beside fr.json, or in its place when named fr.json
  };
  // "pt-BR.json" carries content that is accepted as en.json, so only its name can cause the
  // refusal. The en.json cases, in turn, lack a key, change the key order, repeat a key and give a
  // number as a value.
  const Case cases[] = {
      {"pt-BR.json", kEnglish},
      {"notes.txt", "hello"},
      {"en.json", R"({"Fermer": "Close", "Annuler": "Cancel"})"},
      {"en.json", R"({"Annuler": "Cancel", "Fermer": "Close", "@country:FR": "France"})"},
      {"en.json", R"({"Fermer": "Close", "Fermer": "Shut", "Annuler": "Cancel",
                      "@country:FR": "France"})"},
      {"en.json", R"({"Fermer": "Close", "Annuler": 2, "@country:FR": "France"})"},
      {"fr.json", "[]"},
  };
  for (const Case& c : cases) {
    // A new root for each case keeps one case's files out of the next one's folder and output
    // checks.
    const platform::TempRoot root;
    const fs::path folder = root.path() / "catalogues";
    fs::create_directories(folder);
    Write(folder / "fr.json", kFrench);
    Write(folder / c.name, c.content);
    EXPECT_NE(RunTool(folder, root.path()), 0) << c.name << " " << c.content;
    EXPECT_FALSE(fs::exists(root.path() / "block.bin")) << c.name;
    EXPECT_FALSE(fs::exists(root.path() / "embedding.cc")) << c.name;
  }

  const platform::TempRoot root;
  const fs::path folder = root.path() / "catalogues";
  fs::create_directories(folder);
  Write(folder / "en.json", kEnglish);
  EXPECT_NE(RunTool(folder, root.path()), 0) << "without French";
}

}  // namespace
}  // namespace kivovpn::app::texts
