/*
 * Replaces resolv.conf under a temporary root and checks that the original comes back exactly.
 * Each starting state, a regular file, a symbolic link or no entry, goes through two UseServers
 * calls, a Restore by a second instance and one more by the first. What was kept must therefore
 * outlive the object that kept it. A second test covers the refusals, which must leave the tree
 * and a later Restore undisturbed.
 */
#include "windows/runner/platform/network/resolver_configuration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/ip_address_text.h"

namespace kivovpn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Stream buffer iterators skip no whitespace and do not stop at a NUL, so the comparison is exact.
// A file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ResolverConfiguration, NamesTheServersAndPutsBackExactlyWhatWasThere) {
  enum class Original { kFile, kLink, kAbsent };
  const Original kCases[] = {Original::kFile, Original::kLink, Original::kAbsent};
  // The s suffix keeps the NUL and the 0xff after it; a plain literal would be cut at the NUL. The
  // missing final newline must survive too.
  const std::string kBytes = "# local\nnameserver 192.0.2.53\nsearch lan\noptions edns0\0\xff"s;
  for (const auto original : kCases) {
    TempRoot root;
    const fs::path etc = root.path() / "etc";
    fs::create_directories(etc);
    const fs::path file = etc / "resolv.conf";
    switch (original) {
      case Original::kFile:
        WriteFile(file, kBytes);
        // Unlike the 0644 that UseServers gives its own file, so a mode that was not restored
        // shows.
        fs::permissions(file, fs::perms(0640));
        break;
      case Original::kLink:
        // The target is never created, so the link dangles: checks that follow it would see no
        // file at all.
        fs::create_symlink("../run/resolver/stub.conf", file);
        break;
      case Original::kAbsent:
        break;
    }
    const ResolverConfiguration resolver(root.paths());
    const IpAddress servers[] = {ParseIpAddress("10.8.0.1").value(),
                                 ParseIpAddress("fd00::53").value()};
    ASSERT_EQ(resolver.UseServers(servers), kErrorSuccess);
    // symlink_status does not follow links, so this proves that a link was replaced and not
    // written through.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    std::string written = ReadFile(file);
    EXPECT_NE(written.find("\nnameserver 10.8.0.1\nnameserver fd00::53\n"), std::string::npos)
        << written;
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
    // A second policy change keeps the first original, not our own file.
    ASSERT_EQ(resolver.UseServers(std::span(servers, 1)), kErrorSuccess);
    // The list was cut to the first server, so the file must be rewritten and not added to.
    EXPECT_EQ(ReadFile(file).find("fd00::53"), std::string::npos);

    // Restored by another instance, as after a crash and a new start.
    ASSERT_EQ(ResolverConfiguration(root.paths()).Restore(), kErrorSuccess);
    switch (original) {
      case Original::kFile:
        EXPECT_EQ(ReadFile(file), kBytes);
        EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
        break;
      case Original::kLink:
        ASSERT_TRUE(fs::is_symlink(file));
        EXPECT_EQ(fs::read_symlink(file), "../run/resolver/stub.conf");
        break;
      case Original::kAbsent:
        EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
        break;
    }
    // Nothing kept any more: a further restore changes nothing, and only the original is in etc.
    ASSERT_EQ(resolver.Restore(), kErrorSuccess);
    // Counts every entry, so a temporary or backup file left beside resolv.conf fails here.
    EXPECT_EQ(std::distance(fs::directory_iterator(etc), fs::directory_iterator()),
              original == Original::kAbsent ? 0 : 1);
    EXPECT_TRUE(fs::is_empty(root.paths().MachineState() / "resolver"));
  }
}

TEST(ResolverConfiguration, RefusesAnEmptyListAndAnOriginalItCannotKeep) {
  TempRoot root;
  const ResolverConfiguration resolver(root.paths());
  EXPECT_EQ(resolver.UseServers({}), kErrorInvalidParameter);
  // A folder where the file should be is not a resolver file to keep; nothing is changed.
  fs::create_directories(resolver.FilePath());
  const IpAddress server = ParseIpAddress("10.8.0.1").value();
  EXPECT_EQ(resolver.UseServers(std::span(&server, 1)), kErrorAccessDenied);
  EXPECT_TRUE(fs::is_directory(resolver.FilePath()));
  // The refused call kept no original, so there is nothing to restore and that is a success.
  EXPECT_EQ(resolver.Restore(), kErrorSuccess);
}

}  // namespace
}  // namespace kivovpn::platform
