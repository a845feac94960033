/*
 * Drives the registry store through its own calls, then looks at the folders underneath, where
 * keys are folders and values are files. Most tests share a fixture with a temporary root and a
 * machine hive on it. They write through one handle and read through another, or plant files,
 * links and access lists on disk and check the error that comes back. Persistent keys sit in the
 * machine tree and volatile ones in the run tree, and several tests check that the two read as
 * one. The last two tests work without the fixture.
 */
#include "windows/runner/platform/registry/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/posix_acl_linux.h"

namespace kivovpn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Copies by the view's length, so no terminator is added: Bytes("one") is 3 bytes. A literal with
// zeros inside needs the s suffix, or it ends at the first zero: "one\0two\0\0"s gives all 9
// bytes.
std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Lists one level, with no descent into subfolders. A missing folder makes the iterator throw, so
// callers pass a folder that exists.
std::set<std::string> FolderEntries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// GoogleTest builds a new fixture for each test, so keys made in one test are not seen by the
// next.
class RegistryTest : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT needs a function that returns void. After a failed creation the
  // caller still gets a key, and the test goes on with it.
  RegistryKey Create(std::string_view path,
                     RegistryKeyOption option = RegistryKeyOption::kNonVolatile) {
    RegistryKey key;
    EXPECT_EQ(hklm_.CreateKey(path, option, key), kErrorSuccess) << path;
    return key;
  }
  // Takes the path with forward slashes, as on disk, while the hive calls take backslashes. It
  // must be relative: joining an absolute path would drop the root.
  fs::path MachineFolder(const fs::path& relative) const {
    return root_.paths().MachineRegistry() / relative;
  }

  // Must stay above hklm_: members are built in declaration order, and the hive is made from this
  // root's paths.
  TempRoot root_;
  RegistryHive hklm_ = RegistryHive::LocalMachine(root_.paths());
};

TEST_F(RegistryTest, ValuesOfEveryTypeRoundTripAndReplacementsLeaveNoTemporaryFile) {
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
  };
  // Covers the edges of the data as well as the types: "none" is empty yet must still be found,
  // "sz" keeps its final zero, "link" has none, and "largest" is exactly at the size limit.
  const std::vector<Case> cases = {
      {"none", kRegNone, {}},
      {"sz", kRegSz, Bytes("Bonjour \xC3\xA0 tous\0"s)},
      {"expand", kRegExpandSz, Bytes("%ProgramFiles%\\KivoVPN\0"s)},
      {"binary", kRegBinary, {0x00, 0xFF, 0x10, 0x00}},
      {"dword", kRegDword, {0x78, 0x56, 0x34, 0x12}},
      {"link", kRegLink, Bytes("\\Registry\\Machine\\SOFTWARE")},
      {"multi", kRegMultiSz, Bytes("one\0two\0\0"s)},
      {"qword", kRegQword, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"largest", kRegBinary, std::vector<uint8_t>(kMaxRegistryValueSize, 0xA5)},
  };
  const RegistryKey key = Create("SOFTWARE\\Values");
  std::vector<std::string> expected_names;
  for (const auto& c : cases) {
    // Written twice: the second write replaces a value of another type and size.
    ASSERT_EQ(key.SetValue(c.name, kRegDword, std::vector<uint8_t>(9, 1)), kErrorSuccess);
    // The first write put nine bytes under the dword type and had to succeed, so length is not
    // tied to type. A shorter replacement must leave no tail: "dword" ends with 4 bytes, not 9.
    ASSERT_EQ(key.SetValue(c.name, c.type, c.data), kErrorSuccess) << c.name;
    expected_names.push_back(c.name);
  }
  // Reads go through a second handle, so the values have to come from what was stored under the
  // path.
  RegistryKey reopened;
  ASSERT_EQ(hklm_.OpenKey("SOFTWARE\\Values", reopened), kErrorSuccess);
  for (const auto& c : cases) {
    RegistryValue value;
    ASSERT_EQ(reopened.QueryValue(c.name, value), kErrorSuccess) << c.name;
    EXPECT_EQ(value.type, c.type) << c.name;
    EXPECT_EQ(value.data, c.data) << c.name;
  }
  std::vector<std::string> names;
  ASSERT_EQ(reopened.EnumerateValues(names), kErrorSuccess);
  // The names are compared in order, not as a set, so enumeration has to return them sorted by
  // bytes: "binary" first, "sz" last.
  std::sort(expected_names.begin(), expected_names.end());
  EXPECT_EQ(names, expected_names);
  // A value's file name starts with '=', and this key has no subkeys, so an entry with another
  // first character is a leftover of a write.
  for (const auto& entry : FolderEntries(MachineFolder("SOFTWARE/Values"))) {
    EXPECT_EQ(entry[0], '=') << "left behind: " << entry;
  }

  RegistryValue value;
  EXPECT_EQ(reopened.QueryValue("missing", value), kErrorFileNotFound);
  EXPECT_EQ(reopened.DeleteValue("missing"), kErrorFileNotFound);
  EXPECT_EQ(reopened.DeleteValue("dword"), kErrorSuccess);
  EXPECT_EQ(reopened.QueryValue("dword", value), kErrorFileNotFound);
  RegistryKey missing;
  EXPECT_EQ(hklm_.OpenKey("SOFTWARE\\Values\\Missing", missing), kErrorFileNotFound);
  // A gap in the middle of the path gives the same code as a missing last key.
  EXPECT_EQ(hklm_.OpenKey("SOFTWARE\\Missing\\Values", missing), kErrorFileNotFound);
}

TEST_F(RegistryTest, OversizedAndDamagedValuesAreRefusedWithoutBeingRead) {
  const RegistryKey key = Create("SOFTWARE\\Values");
  EXPECT_EQ(key.SetValue("big", kRegBinary, std::vector<uint8_t>(kMaxRegistryValueSize + 1)),
            kErrorInvalidParameter);
  // The size is refused before a file is made, so not even an empty one remains.
  EXPECT_FALSE(fs::exists(MachineFolder("SOFTWARE/Values/=big")));

  // Writes the file directly, past the size check in SetValue. The stream closes when the lambda
  // returns, so the bytes are on disk before the query.
  const auto plant = [&](const char* file, size_t size) {
    std::ofstream out(MachineFolder("SOFTWARE/Values") / file, std::ios::binary);
    out << std::string(size, '\x03');
  };
  // The two planted sizes lie one byte outside the range from 4 to 4 + kMaxRegistryValueSize: this
  // one just above it, the 3-byte file just below.
  plant("=big", 4 + kMaxRegistryValueSize + 1);
  plant("=short", 3);
  fs::create_directory(MachineFolder("SOFTWARE/Values/=folder"));
  ASSERT_EQ(key.SetValue("target", kRegSz, Bytes("secret")), kErrorSuccess);
  // The target is relative and names a sound value in the same folder. The refusal expected below
  // is therefore due to the link itself, not to a dangling or damaged target.
  fs::create_symlink("=target", MachineFolder("SOFTWARE/Values/=link"));

  struct Case {
    const char* name;
    uint32_t error;
  };
  constexpr Case kCases[] = {
      {"big", kErrorInvalidData},
      {"short", kErrorInvalidData},
      {"folder", kErrorInvalidData},
      {"link", kErrorAccessDenied},
  };
  for (const auto& c : kCases) {
    RegistryValue value;
    EXPECT_EQ(key.QueryValue(c.name, value), c.error) << c.name;
  }
}

TEST_F(RegistryTest, ValuesWrittenTogetherStopAtTheFirstFailureAndNameIt) {
  // Both kinds of key run the same steps because their folders lie in different trees.
  for (const auto option : {RegistryKeyOption::kNonVolatile, RegistryKeyOption::kVolatile}) {
    const bool is_volatile = option == RegistryKeyOption::kVolatile;
    SCOPED_TRACE(is_volatile ? "volatile" : "persistent");
    const std::string path = is_volatile ? "SYSTEM\\Together" : "SOFTWARE\\Together";
    const RegistryKey key = Create(path, option);
    const std::vector<uint8_t> one = Bytes("one");
    const std::vector<uint8_t> two = {2, 0, 0, 0};
    const std::vector<uint8_t> oversized(kMaxRegistryValueSize + 1);
    const RegistryValueWrite written[] = {{"a", kRegSz, one}, {"b", kRegDword, two}};
    // No list here has an index 99, so the number shows whether the call wrote to the output.
    size_t failed = 99;
    ASSERT_EQ(key.SetValues(written, &failed), kErrorSuccess);
    EXPECT_EQ(failed, 99u);  // untouched on success

    struct Case {
      const char* name;
      std::vector<RegistryValueWrite> values;
      uint32_t error;
      size_t failed;
      const char* new_a;  // what "a" holds afterwards
    };
    const std::vector<uint8_t> changed = Bytes("changed");
    // The order matters, as both cases use the same key. The oversized entry is found before the
    // first write, so "a" keeps "one". In the second case "a" is replaced for good, index 1 fails,
    // and "c" at index 2 is not reached.
    const std::vector<Case> cases = {
        // Refused before anything is written.
        {"oversized",
         {{"a", kRegSz, changed}, {"big", kRegBinary, oversized}},
         kErrorInvalidParameter,
         1,
         "one"},
        // "blocked" is a folder: its replacement fails after "a" was replaced.
        {"blocked",
         {{"a", kRegSz, changed}, {"blocked", kRegSz, one}, {"c", kRegSz, one}},
         kErrorAccessDenied,
         1,
         "changed"},
    };
    const fs::path folder = is_volatile ? root_.paths().VolatileRegistry() / "SYSTEM/Together"
                                        : MachineFolder("SOFTWARE/Together");
    // Takes the path where the file of the value "blocked" would go. The key was created above, so
    // the parent folder is there; create_directory makes one level only.
    fs::create_directory(folder / "=blocked");
    for (const auto& c : cases) {
      failed = 99;
      EXPECT_EQ(key.SetValues(c.values, &failed), c.error) << c.name;
      EXPECT_EQ(failed, c.failed) << c.name;
      RegistryValue value;
      ASSERT_EQ(key.QueryValue("a", value), kErrorSuccess) << c.name;
      EXPECT_EQ(value.data, Bytes(c.new_a)) << c.name;
      EXPECT_EQ(key.QueryValue("c", value), kErrorFileNotFound) << c.name;
    }
    // Runs after the failing writes, so it also shows that a write that fails part way removes its
    // temporary file.
    for (const auto& entry : FolderEntries(folder)) {
      EXPECT_EQ(entry[0], '=') << "left behind: " << entry;
    }
  }
}

TEST_F(RegistryTest, DeleteIfEqualLeavesAValueThatAnotherWriterChanged) {
  const RegistryKey mine = Create("SOFTWARE\\Shared");
  // The path exists by now, so this opens the same key and gives a second handle to it.
  const RegistryKey theirs = Create("SOFTWARE\\Shared");
  const auto old_bytes = Bytes("old record");
  const auto new_bytes = Bytes("new record");
  ASSERT_EQ(mine.SetValue("Endpoint", kRegBinary, old_bytes), kErrorSuccess);
  ASSERT_EQ(theirs.SetValue("Endpoint", kRegBinary, new_bytes), kErrorSuccess);

  // Starts as true so that the call has to write false itself.
  bool deleted = true;
  // A mismatch is not an error: the call succeeds, and the flag alone tells that the value stayed.
  // Callers have to look at both.
  EXPECT_EQ(mine.DeleteValueIfEqual("Endpoint", kRegBinary, old_bytes, deleted), kErrorSuccess);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(mine.DeleteValueIfEqual("Endpoint", kRegSz, new_bytes, deleted), kErrorSuccess);
  EXPECT_FALSE(deleted) << "same bytes of another type";
  RegistryValue value;
  ASSERT_EQ(mine.QueryValue("Endpoint", value), kErrorSuccess);
  EXPECT_EQ(value.data, new_bytes);

  EXPECT_EQ(mine.DeleteValueIfEqual("Endpoint", kRegBinary, new_bytes, deleted), kErrorSuccess);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(mine.QueryValue("Endpoint", value), kErrorFileNotFound);
  // The flag is still true from the deletion above. A missing value is an error, unlike a
  // mismatch, and must also set the flag to false.
  EXPECT_EQ(mine.DeleteValueIfEqual("Endpoint", kRegBinary, new_bytes, deleted),
            kErrorFileNotFound);
  EXPECT_FALSE(deleted);
}

TEST_F(RegistryTest, VolatileKeysLiveInTheRunTreeAndAreFoundThroughTheirParent) {
  // Makes the persistent parent first. Creating the marker then adds to an existing key, whose
  // folder is in the other tree.
  Create("SOFTWARE\\KivoVPN\\Settings");
  bool created = false;
  RegistryKey marker;
  ASSERT_EQ(hklm_.CreateKey("SOFTWARE\\KivoVPN\\PendingDcoRestart", RegistryKeyOption::kVolatile,
                            marker, &created),
            kErrorSuccess);
  EXPECT_TRUE(created);
  EXPECT_TRUE(marker.IsVolatile());
  EXPECT_TRUE(
      fs::is_directory(root_.paths().VolatileRegistry() / "SOFTWARE/KivoVPN/PendingDcoRestart"));
  EXPECT_FALSE(fs::exists(MachineFolder("SOFTWARE/KivoVPN/PendingDcoRestart")));
  // The empty name is the key's default value, a valid name like the others.
  ASSERT_EQ(marker.SetValue("", kRegDword, std::vector<uint8_t>{1, 0, 0, 0}), kErrorSuccess);

  // Found from the hive and from a handle of the persistent parent opened before or after.
  RegistryKey parent;
  ASSERT_EQ(hklm_.OpenKey("SOFTWARE\\KivoVPN", parent), kErrorSuccess);
  EXPECT_FALSE(parent.IsVolatile());
  std::vector<std::string> subkeys;
  ASSERT_EQ(parent.EnumerateSubkeys(subkeys), kErrorSuccess);
  // One sorted list comes from two trees: "PendingDcoRestart" from the run tree and "Settings"
  // from the machine tree.
  EXPECT_EQ(subkeys, (std::vector<std::string>{"PendingDcoRestart", "Settings"}));
  RegistryKey again;
  ASSERT_EQ(parent.OpenSubkey("PendingDcoRestart", again), kErrorSuccess);
  RegistryValue value;
  ASSERT_EQ(again.QueryValue("", value), kErrorSuccess);
  EXPECT_EQ(value.data, (std::vector<uint8_t>{1, 0, 0, 0}));

  // Creating it again opens it, whatever the option; below it only volatile keys may be made.
  ASSERT_EQ(
      parent.CreateSubkey("PendingDcoRestart", RegistryKeyOption::kNonVolatile, again, &created),
      kErrorSuccess);
  EXPECT_FALSE(created);
  EXPECT_TRUE(again.IsVolatile());
  RegistryKey child;
  EXPECT_EQ(again.CreateSubkey("Child", RegistryKeyOption::kNonVolatile, child),
            kErrorChildMustBeVolatile);
  // Two levels are missing here. The rule holds for the whole path below a volatile key, not just
  // for a direct child.
  EXPECT_EQ(hklm_.CreateKey("SOFTWARE\\KivoVPN\\PendingDcoRestart\\A\\B",
                            RegistryKeyOption::kNonVolatile, child),
            kErrorChildMustBeVolatile);
  ASSERT_EQ(again.CreateSubkey("Child", RegistryKeyOption::kVolatile, child), kErrorSuccess);
  // The key still has a persistent and a volatile subkey, and the call must not remove either
  // along with it.
  EXPECT_EQ(hklm_.DeleteKey("SOFTWARE\\KivoVPN"), kErrorDirNotEmpty);

  // The machine's next run starts with an empty run folder.
  fs::remove_all(root_.paths().VolatileRegistry());
  EXPECT_FALSE(hklm_.KeyExists("SOFTWARE\\KivoVPN\\PendingDcoRestart"));
  // This handle was opened while the run tree existed. It has to go on working without it, listing
  // the persistent subkeys and reporting no error.
  ASSERT_EQ(parent.EnumerateSubkeys(subkeys), kErrorSuccess);
  EXPECT_EQ(subkeys, (std::vector<std::string>{"Settings"}));

  // A user's hive refuses volatile keys outright, with its own error code, instead of making a
  // persistent key.
  const auto user_hive = RegistryHive::CurrentUser(root_.paths(), 1000);
  EXPECT_EQ(user_hive.CreateKey("SOFTWARE\\Volatile", RegistryKeyOption::kVolatile, child),
            kErrorNotSupported);
}

TEST_F(RegistryTest, OnlyEmptyKeysAreDeletedAndVolatileTwinsGoWithThem) {
  const RegistryKey key = Create("SOFTWARE\\KivoVPN\\Old");
  ASSERT_EQ(key.SetValue("v", kRegDword, std::vector<uint8_t>{1, 0, 0, 0}), kErrorSuccess);
  // The key has no subkeys; a single value is enough to make it count as not empty.
  EXPECT_EQ(hklm_.DeleteKey("SOFTWARE\\KivoVPN\\Old"), kErrorDirNotEmpty);
  ASSERT_EQ(key.DeleteValue("v"), kErrorSuccess);
  EXPECT_EQ(hklm_.DeleteKey("SOFTWARE\\KivoVPN\\Old"), kErrorSuccess);
  EXPECT_FALSE(hklm_.KeyExists("SOFTWARE\\KivoVPN\\Old"));
  EXPECT_EQ(hklm_.DeleteKey("SOFTWARE\\KivoVPN\\Old"), kErrorFileNotFound);

  // A persistent key that once had a volatile subkey leaves no folder that could pass for one.
  Create("SOFTWARE\\KivoVPN\\Volatile", RegistryKeyOption::kVolatile);
  EXPECT_EQ(hklm_.DeleteKey("SOFTWARE\\KivoVPN\\Volatile"), kErrorSuccess);
  // Succeeds because both subkeys, "Old" and "Volatile", are gone. The volatile one had needed a
  // "KivoVPN" folder in the run tree, and that twin must go with the key.
  EXPECT_EQ(hklm_.DeleteKey("SOFTWARE\\KivoVPN"), kErrorSuccess);
  EXPECT_FALSE(hklm_.KeyExists("SOFTWARE\\KivoVPN"));
  EXPECT_FALSE(fs::exists(root_.paths().VolatileRegistry() / "SOFTWARE/KivoVPN"));
}

TEST_F(RegistryTest, SymbolicLinksAreRefusedAnywhereOnTheWay) {
  const RegistryKey real = Create("SOFTWARE\\Real");
  // Points at a real key's folder, so following the link would succeed. An access error, not "not
  // found", shows that the link was noticed.
  fs::create_directory_symlink(MachineFolder("SOFTWARE/Real"), MachineFolder("SOFTWARE/Link"));
  fs::create_directories(root_.path() / "elsewhere");
  // No volatile key has been made yet, so the run tree's "SOFTWARE" folder is made by hand to hold
  // the link.
  fs::create_directories(root_.paths().VolatileRegistry() / "SOFTWARE");
  fs::create_directory_symlink(root_.path() / "elsewhere",
                               root_.paths().VolatileRegistry() / "SOFTWARE/Planted");

  RegistryKey key;
  EXPECT_EQ(hklm_.OpenKey("SOFTWARE\\Link", key), kErrorAccessDenied);
  EXPECT_EQ(hklm_.OpenKey("SOFTWARE\\Link\\Below", key), kErrorAccessDenied);
  EXPECT_EQ(hklm_.CreateKey("SOFTWARE\\Link\\New", RegistryKeyOption::kNonVolatile, key),
            kErrorAccessDenied);
  // "Planted" is in the run tree alone, so this checks that the lookup there refuses links as
  // well.
  EXPECT_EQ(hklm_.OpenKey("SOFTWARE\\Planted", key), kErrorAccessDenied);
  EXPECT_EQ(hklm_.CreateKey("SOFTWARE\\Planted\\New", RegistryKeyOption::kVolatile, key),
            kErrorAccessDenied);
  // Both link targets stay empty: the refused creations made nothing on the far side before they
  // failed.
  EXPECT_TRUE(FolderEntries(MachineFolder("SOFTWARE/Real")).empty());
  EXPECT_TRUE(FolderEntries(root_.path() / "elsewhere").empty());

  // The hive folder itself.
  const TempRoot other;
  // Makes the folders above the hive folder but not the hive folder itself, since the link has to
  // take its place.
  fs::create_directories(other.paths().MachineRegistry().parent_path());
  fs::create_directory_symlink(root_.paths().MachineRegistry(), other.paths().MachineRegistry());
  EXPECT_EQ(RegistryHive::LocalMachine(other.paths()).OpenKey("SOFTWARE\\Real", key),
            kErrorAccessDenied);
}

TEST_F(RegistryTest, HostileNamesStayInsideTheirKey) {
  // Each name must come back unchanged. "a/b" and "../outside" hold the file system's separator,
  // "%" and "%2F" look like escapes, ".tmp-" looks like a temporary file, and the two spellings of
  // "mixed case" must stay apart.
  const std::vector<std::string> names = {".",
                                          "..",
                                          "../outside",
                                          "a/b",
                                          "=x",
                                          "%2F",
                                          "%",
                                          ".tmp-0123456789abcdef",
                                          "nul\0inside"s,
                                          "x",
                                          "Mixed Case",
                                          "mixed case",
                                          "\xC3\xA9t\xC3\xA9"};
  const RegistryKey key = Create("SOFTWARE\\Names");
  for (const auto& name : names) {
    // The same name serves as value and subkey, which tests for clashes: the value "x" is stored
    // as "=x", so the subkey named "=x" must get another folder name.
    ASSERT_EQ(key.SetValue(name, kRegSz, Bytes(name)), kErrorSuccess) << name;
    RegistryKey subkey;
    ASSERT_EQ(key.CreateSubkey(name, RegistryKeyOption::kNonVolatile, subkey), kErrorSuccess)
        << name;
  }
  ASSERT_EQ(key.SetValue("", kRegSz, Bytes("default")), kErrorSuccess);

  std::vector<std::string> values;
  std::vector<std::string> subkeys;
  ASSERT_EQ(key.EnumerateValues(values), kErrorSuccess);
  ASSERT_EQ(key.EnumerateSubkeys(subkeys), kErrorSuccess);
  std::set<std::string> expected(names.begin(), names.end());
  EXPECT_EQ(std::set<std::string>(subkeys.begin(), subkeys.end()), expected);
  // The default value has no subkey of the same name, so the empty name is added after the subkeys
  // are compared.
  expected.insert("");
  EXPECT_EQ(std::set<std::string>(values.begin(), values.end()), expected);
  for (const auto& name : names) {
    RegistryValue value;
    ASSERT_EQ(key.QueryValue(name, value), kErrorSuccess) << name;
    EXPECT_EQ(value.data, Bytes(name)) << name;
  }

  // Every file and folder made lies directly in the key's folder.
  const fs::path folder = MachineFolder("SOFTWARE/Names");
  // One file and one folder for each of the 13 names, plus the default value's file: 2 * 13 + 1 =
  // 27. A smaller count would mean that two names share an entry.
  EXPECT_EQ(FolderEntries(folder).size(), 2 * names.size() + 1);
  // Walks the whole root. Entries directly in the key's folder and the folders leading to it are
  // skipped; of the rest, just the machine hive's "SYSTEM" folder is expected.
  for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
    if (entry.path().parent_path() == folder ||
        folder.string().starts_with(entry.path().string())) {
      continue;
    }
    EXPECT_EQ(entry.path(), MachineFolder("SYSTEM")) << "outside the key: " << entry.path();
  }

  RegistryKey bad;
  // The backslash separates keys, so a leading, trailing or doubled one leaves an empty name in
  // the path. That is an error, whereas "/" above is an ordinary character.
  for (const char* path : {"\\Names", "Names\\", "A\\\\B"}) {
    EXPECT_EQ(key.CreateSubkey(path, RegistryKeyOption::kNonVolatile, bad), kErrorInvalidName)
        << path;
  }
}

TEST_F(RegistryTest, TrustNeedsRootOwnershipAndWritesByRootAlone) {
  using Change = std::function<void(int folder)>;
  // Returns a change that keeps its own copy of the entries and applies them when its case runs.
  // The ASSERT inside leaves just the lambda, so the checks of that case still run after a
  // failure.
  const auto acl = [](std::vector<PosixAclEntry> entries, PosixAclKind kind) {
    return [entries, kind](int folder) {
      ASSERT_EQ(WritePosixAcl(folder, kind, entries), kErrorSuccess);
    };
  };
  // Starts from the three entries that match mode 0755. The digits are the usual bits: 7 is read,
  // write and enter, 5 lacks write, and 6 lacks enter.
  const auto base = [](std::vector<PosixAclEntry> extra) {
    std::vector<PosixAclEntry> entries = {{PosixAclTag::kUserObj, 7, kAclUndefinedId},
                                          {PosixAclTag::kGroupObj, 5, kAclUndefinedId},
                                          {PosixAclTag::kOther, 5, kAclUndefinedId}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    // The kernel takes entries only in tag order (owner, users, group, groups, mask, others).
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      // Orders by tag first and by id among equal tags. This relies on the tag enumerators being
      // numbered in the order the kernel wants.
      return std::pair(a.tag, a.id) < std::pair(b.tag, b.id);
    });
    return entries;
  };
  const auto security = [](uint32_t uid, uint32_t mode) {
    return [uid, mode](int folder) {
      ASSERT_EQ(SetProtectedSecurity(folder, uid, 0, mode), kErrorSuccess);
    };
  };
  struct Case {
    const char* what;
    Change change;
    bool trusted;            // protection not required
    bool trusted_protected;  // protection required
  };
  // Without required protection, what counts is who may write: a user entry of 7 under mask 7
  // keeps the write bit and fails, while 5 under mask 5 passes. With protection required, the mere
  // presence of an access list fails, even one naming only root. A default list affects new
  // children, not the folder's own access, so it fails just the stricter check.
  const std::vector<Case> cases = {
      {"as the store creates it", [](int) {}, true, true},
      {"owned by a user", security(1000, 0755), false, false},
      {"group-writable", security(0, 0775), false, false},
      {"writable by others", security(0, 0757), false, false},
      {"ACL grants a user write",
       acl(base({{PosixAclTag::kUser, 7, 1000}, {PosixAclTag::kMask, 7, kAclUndefinedId}}),
           PosixAclKind::kAccess),
       false, false},
      {"ACL grants a group write",
       acl(base({{PosixAclTag::kGroup, 6, 1000}, {PosixAclTag::kMask, 7, kAclUndefinedId}}),
           PosixAclKind::kAccess),
       false, false},
      {"ACL grants a user read",
       acl(base({{PosixAclTag::kUser, 5, 1000}, {PosixAclTag::kMask, 5, kAclUndefinedId}}),
           PosixAclKind::kAccess),
       true, false},
      {"ACL names only root",
       acl(base({{PosixAclTag::kUser, 7, 0},
                 {PosixAclTag::kGroup, 7, 0},
                 {PosixAclTag::kMask, 7, kAclUndefinedId}}),
           PosixAclKind::kAccess),
       true, false},
      {"default ACL for children",
       acl(base({{PosixAclTag::kUser, 7, 1000}, {PosixAclTag::kMask, 7, kAclUndefinedId}}),
           PosixAclKind::kDefault),
       true, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each case gets its own key, so a changed owner or list does not carry over to the next.
    const RegistryKey key = Create("SOFTWARE\\Case" + std::to_string(i));
    c.change(key.FolderHandle());
    // The flag must make no difference: both settings expect the same results from the table.
    for (const bool allow_trusted_installer : {false, true}) {
      // Starts at a value that is neither expected code, because the call has to write the error
      // on success too.
      uint32_t error = 99;
      EXPECT_EQ(IsTrustedRegistryKey(key, allow_trusted_installer, false, &error), c.trusted)
          << c.what;
      EXPECT_EQ(error, c.trusted ? kErrorSuccess : kErrorAccessDenied) << c.what;
      EXPECT_EQ(IsTrustedRegistryKey(key, allow_trusted_installer, true, &error),
                c.trusted_protected)
          << c.what;
      EXPECT_EQ(error, c.trusted_protected ? kErrorSuccess : kErrorAccessDenied) << c.what;
    }
  }
}

TEST_F(RegistryTest, NewKeysTakeNothingFromTheirParentAndTwinsAreCheckedToo) {
  // A parent that would pass a user's write on to new folders.
  const RegistryKey parent = Create("SOFTWARE\\Parent");
  // The entries are written out in the kernel's tag order, since base() and its sort belong to the
  // test above.
  const std::vector<PosixAclEntry> inherited = {{PosixAclTag::kUserObj, 7, kAclUndefinedId},
                                                {PosixAclTag::kUser, 7, 1000},
                                                {PosixAclTag::kGroupObj, 5, kAclUndefinedId},
                                                {PosixAclTag::kMask, 7, kAclUndefinedId},
                                                {PosixAclTag::kOther, 5, kAclUndefinedId}};
  ASSERT_EQ(WritePosixAcl(parent.FolderHandle(), PosixAclKind::kDefault, inherited), kErrorSuccess);
  RegistryKey child;
  ASSERT_EQ(parent.CreateSubkey("Child", RegistryKeyOption::kNonVolatile, child), kErrorSuccess);
  // Asks for protection because that is the stricter check: a list taken over from the parent
  // would fail it. The null pointer shows that the error output is optional.
  EXPECT_TRUE(IsTrustedRegistryKey(child, false, true, nullptr));
  EXPECT_EQ(fs::status(MachineFolder("SOFTWARE/Parent/Child")).permissions(), fs::perms(0755));

  // A persistent key whose volatile twin others may write is not trusted.
  const RegistryKey key = Create("SOFTWARE\\WithTwin");
  // Making a volatile subkey also makes a folder for "WithTwin" in the run tree. With its normal
  // rights that twin leaves the key trusted.
  Create("SOFTWARE\\WithTwin\\Marker", RegistryKeyOption::kVolatile);
  EXPECT_TRUE(IsTrustedRegistryKey(key, false, true, nullptr));
  // Changes the twin alone; the persistent folder keeps its rights. The key must fail even without
  // required protection, because subkeys are read from both places.
  fs::permissions(root_.paths().VolatileRegistry() / "SOFTWARE/WithTwin", fs::perms(0777));
  uint32_t error = 0;
  EXPECT_FALSE(IsTrustedRegistryKey(key, false, false, &error));
  EXPECT_EQ(error, kErrorAccessDenied);

  // A key that was never opened has no folder to check, and its own error code tells it from a key
  // that failed the check.
  EXPECT_FALSE(IsTrustedRegistryKey(RegistryKey(), false, false, &error));
  EXPECT_EQ(error, kErrorInvalidHandle);
}

// Opening the hive on a live root creates its folders, as the first half shows. Once the root is
// gone, a later lookup must report "not found" and not bring the folders back.
TEST(RegistryHiveTest, AMachineHiveUnderARemovedRootIsNotMadeAgain) {
  fs::path removed;
  {
    // The inner scope ends the root's life, which removes its folder. The path is copied out
    // first, as it is needed afterwards.
    const TempRoot root;
    removed = root.path();
    RegistryKey key;
    ASSERT_EQ(RegistryHive::LocalMachine(root.paths()).OpenRoot(key), kErrorSuccess);
    EXPECT_TRUE(fs::is_directory(root.paths().MachineRegistry() / "SOFTWARE"));
  }
  const RegistryHive late = RegistryHive::LocalMachine(SystemPaths(removed));
  RegistryKey key;
  EXPECT_EQ(late.OpenKey("SOFTWARE\\KivoVPN", key), kErrorFileNotFound);
  EXPECT_FALSE(fs::exists(removed));
}

TEST(IsTrustedSid, AcceptsRootAndAdministratorsOnly) {
  struct Case {
    std::string_view sid;
    bool trusted;
  };
  // The whole text has to match: "S-1-5-18-1" begins with an accepted one and is still refused,
  // and so is the empty text.
  constexpr Case kCases[] = {
      {"S-1-5-18", true},
      {"S-1-5-32-544", true},
      {"S-1-22-1-1000", false},
      {"S-1-22-1-0", false},  // root's account text is S-1-5-18
      {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", false},
      {"S-1-5-18-1", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsTrustedSid(c.sid, false), c.trusted) << c.sid;
    // Allowing the installer account changes nothing: the long S-1-5-80 service account is refused
    // with either setting.
    EXPECT_EQ(IsTrustedSid(c.sid, true), c.trusted) << c.sid;
  }
}

}  // namespace
}  // namespace kivovpn::platform
