/*
 * Checks that GetPortableRuntimeFolder builds the folder's path from the manifest's version and
 * digest, and gives an empty path for a manifest that lacks a required file.
 */
#include "windows/runner/common/runtime/portable_runtime_folder.h"

#include <gtest/gtest.h>

#include <string>

#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::runtime {
namespace {

// Lists each expected file with a size of 1 and a digest of 64 letters, so entries are well formed
// without any real file behind them.
RuntimeManifest ValidManifest() {
  RuntimeManifest manifest;
  manifest.version = {1, 0, 17};
  manifest.ipc = kManifestIpcVersion;
  manifest.digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  for (const std::string_view path : kExpectedRuntimeFiles) {
    manifest.entries.push_back({std::string(path), 1, std::string(64, 'a')});
  }
  return manifest;
}

TEST(GetPortableRuntimeFolder, NamesTheFolderByVersionAndDigest) {
  const platform::TempRoot root;
  const RuntimeManifest manifest = ValidManifest();
  EXPECT_EQ(GetPortableRuntimeFolder(manifest, root.paths()),
            root.path() / "opt" / "KivoVPN Runtime" / ("1.0.17-" + manifest.digest));

  RuntimeManifest invalid = manifest;
  invalid.entries.pop_back();  // a required file missing
  EXPECT_TRUE(GetPortableRuntimeFolder(invalid, root.paths()).empty());
}

}  // namespace
}  // namespace kivovpn::runtime
