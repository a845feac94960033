// A portable folder as the maker ships it, in a private machine root: the real launcher carrying
// the manifest of its runtime, the real service, small stand-ins for the runtime's other files and
// the broker client program as the desktop client, all signed by one test signer.
#pragma once

#include <filesystem>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "windows/runner/common/integrity/tests/test_signing.h"
#include "windows/runner/common/runtime/runtime_manifest.h"
#include "windows/runner/common/runtime/tests/runtime_folder_fixture.h"

namespace kivovpn::runtime_launcher::testing {

struct PortableBuild {
  std::filesystem::path launcher;  // the built kivovpn-runtime
  std::filesystem::path service;   // the built kivovpn-service
  std::filesystem::path client;    // the broker client program
};

// Writes the folder at `portable` (signing in `staging`) and gives the manifest its launcher
// carries; throws when a file cannot be made.
inline runtime::RuntimeManifest WriteSignedPortableFolder(
    const PortableBuild& build, const std::filesystem::path& portable,
    const std::filesystem::path& staging, const integrity::test_signing::TestSigner& signer) {
  namespace fixture = runtime::test_fixture;
  std::map<std::string, std::vector<uint8_t>> files = fixture::StandInRuntimeFiles(
      fixture::SignedCopy(staging / "service", fixture::ReadWholeFile(build.service), signer));
  const std::string text =
      fixture::RuntimeManifestText(files, fixture::VersionOf(files["kivovpn-service"]));
  runtime::RuntimeManifest manifest;
  if (!runtime::ParseRuntimeManifest(
          std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), &manifest)) {
    throw std::runtime_error("the portable folder's manifest does not read back");
  }
  for (const auto& [path, content] : files) fixture::WriteTestFile(portable / path, content);
  fixture::SignedCopy(portable / "kivovpn-runtime",
                      fixture::WithManifestResource(fixture::ReadWholeFile(build.launcher), text),
                      signer);
  fixture::SignedCopy(portable / "kivovpn_windows", fixture::ReadWholeFile(build.client), signer);
  for (const char* program : {"kivovpn-runtime", "kivovpn-service", "kivovpn_windows"}) {
    std::filesystem::permissions(portable / program, std::filesystem::perms(0755));
  }
  return manifest;
}

}  // namespace kivovpn::runtime_launcher::testing
