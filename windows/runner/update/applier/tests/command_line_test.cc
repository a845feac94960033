/*
 * Checks which command lines the updater accepts. The first test runs the built applier once per
 * case and tells a parser refusal, exit code 87, from the failures that come after parsing. The
 * second calls ParseUpdaterCommandLine in this process and looks at the parsed values. Both start
 * from the valid argument lists of Installer and Portable, which With alters in one place.
 */
#include "windows/runner/update/applier/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/update/applier/tests/applier_test_support.h"

namespace kivovpn::update {
namespace {

using Arguments = std::vector<std::string>;

// Parentheses matter here: braces would make a string of the two characters 64 and 'a' instead of
// 64 letters.
const std::string kDigest(64, 'a');

Arguments Installer() {
  return {"--apply",   "--source", "/nowhere/KivoVPN-Setup", "--sha256", kDigest,
          "--version", "1.2.3"};
}

// Descriptor numbers the test process does not use, so an accepted run writes nowhere.
Arguments Portable(const std::string& parent = "1000", const std::string& ready = "1001") {
  return {"--apply-portable",
          "--source",
          "/nowhere/KivoVPN-Portable.zip",
          "--sha256",
          kDigest,
          "--version",
          "1.2.3",
          "--target",
          "/nowhere/KivoVPN",
          "--parent-handle",
          parent,
          "--ready-handle",
          ready};
}

// Positions count as in argv, where 0 is the program: 1 is the mode and 5 the digest. Position 0
// would index before the first element.
Arguments With(Arguments arguments, size_t position, std::string value) {
  arguments[position - 1] = std::move(value);
  return arguments;
}

TEST(UpdaterCommandLine, TheRealProgramRefusesEveryOtherShapeWith87) {
  // An empty machine: an accepted command line goes on to its checks and fails them with another
  // code, so 87 names exactly the refusals of the parser.
  platform::TempRoot root;
  ::setenv("KIVOVPN_ROOT", root.path().c_str(), 1);
  // RunProgram hands this process's environment to the applier, so the variable set above has to
  // be in place before the first run.
  constexpr uint32_t kRefused = 87;
  struct Case {
    const char* name;
    Arguments arguments;
    bool refused;
  };
  // The case names count the program name too: Installer has seven entries, hence eight arguments,
  // so dropping one gives seven and adding one gives nine. Portable's thirteen entries make
  // fourteen.
  Arguments seven = Installer();
  seven.pop_back();
  Arguments nine = Installer();
  nine.push_back("x");
  Arguments apply_fourteen = Portable();
  apply_fourteen[0] = "--apply";
  // Each refused case breaks one rule and keeps the others. The non-ASCII digest, for example,
  // replaces two letters by a two-byte character and so is still 64 bytes long, and 01001 equals
  // 1001 only when the handles are compared as numbers. The pair 2^64-1 and 2^64 marks the upper
  // limit of a handle.
  const std::vector<Case> cases = {
      {"installer shape", Installer(), false},
      {"portable shape", Portable(), false},
      {"no arguments", {}, true},
      {"seven arguments", seven, true},
      {"nine arguments", nine, true},
      {"--apply with fourteen arguments", apply_fourteen, true},
      {"switch in another position", With(With(Installer(), 2, "--sha256"), 4, "--source"), true},
      {"switch in other case", With(Installer(), 2, "--Source"), true},
      {"mode in other case", With(Installer(), 1, "--APPLY"), true},
      {"switch with a suffix", With(Installer(), 6, "--version="), true},
      {"digest with an upper-case letter", With(Installer(), 5, "A" + kDigest.substr(1)), true},
      {"digest of 63 digits", With(Installer(), 5, kDigest.substr(1)), true},
      {"digest of 65 digits", With(Installer(), 5, kDigest + "a"), true},
      {"digest with a non-ASCII character", With(Installer(), 5, "\xc3\xa9" + kDigest.substr(2)),
       true},
      {"version with a leading zero", With(Installer(), 7, "1.02.3"), true},
      {"version part above its limit", With(Installer(), 7, "256.0.0"), true},
      {"version of two parts", With(Installer(), 7, "1.2"), true},
      {"handle 0", Portable("0", "1001"), true},
      {"equal handles", Portable("1001", "1001"), true},
      {"equal handles with leading zeros", Portable("01001", "1001"), true},
      {"handle 2^64", Portable("18446744073709551616", "1001"), true},
      {"handle 2^64-1", Portable("18446744073709551615", "1001"), false},
      {"handle with leading zeros", Portable("0001000", "1001"), false},
      {"handle with a sign", Portable("+1000", "1001"), true},
      {"handle with a space", Portable("1000 ", "1001"), true},
      {"empty handle", Portable("", "1001"), true},
      {"target switch misspelt", With(Portable(), 8, "--targets"), true},
  };
  for (const Case& c : cases) {
    const uint32_t code = testing::RunProgram(KIVOVPN_UPDATE_APPLIER, c.arguments);
    if (c.refused) {
      EXPECT_EQ(code, kRefused) << c.name;
    } else {
      EXPECT_NE(code, kRefused) << c.name;
      // A program that failed to start or was killed by a signal yields UINT32_MAX, which also
      // differs from 87 and would otherwise pass as accepted.
      EXPECT_NE(code, UINT32_MAX) << c.name;
    }
  }
  ::unsetenv("KIVOVPN_ROOT");
}

TEST(UpdaterCommandLine, AcceptedValuesAreTakenAsGiven) {
  // The parser expects the program name first, which the helper lists leave out.
  const std::vector<std::string> argv = [] {
    Arguments arguments = Portable("0004", "18446744073709551615");
    arguments.insert(arguments.begin(), "kivovpn-update");
    return arguments;
  }();
  const auto parsed = ParseUpdaterCommandLine(argv);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->mode, UpdaterMode::kPortable);
  EXPECT_EQ(parsed->source, "/nowhere/KivoVPN-Portable.zip");
  EXPECT_EQ(parsed->target, "/nowhere/KivoVPN");
  // Leading zeros do not make the number octal or change it: "0004" is 4.
  EXPECT_EQ(parsed->parent_handle, 4u);
  EXPECT_EQ(parsed->ready_handle, UINT64_MAX);
  EXPECT_EQ(parsed->version, (integrity::RuntimeVersion{1, 2, 3}));
}

}  // namespace
}  // namespace kivovpn::update
