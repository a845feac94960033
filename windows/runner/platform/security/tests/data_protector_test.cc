/*
 * Checks that values sealed for a user open again for that user alone, and that damaged blobs or
 * keys are refused. The fixture builds a temporary machine root with two homes, and the
 * DataProtector under test keeps its keys below it. SetUp has to run with the privilege to take on
 * other identities. Sealing creates a user's key when there is none; opening must not.
 */
#include "windows/runner/platform/security/data_protector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::platform {
namespace {

constexpr uint32_t kTestUid = 4242;
constexpr uint32_t kOtherUid = 4343;

// A machine root with the homes of two test users, owned by them as a real home would be.
class DataProtectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
    // Each home is made by its user (so owned by it) in a folder open to all for the moment.
    std::filesystem::create_directory(root_.path() / "home");
    std::filesystem::permissions(root_.path() / "home", std::filesystem::perms(01777));
    // The scope ends with each turn of the loop, so the second user is taken on from the original
    // identity, not from the first user's.
    for (const uint32_t uid : {kTestUid, kOtherUid}) {
      ImpersonationScope as_user(CallerToken::FromUid(uid));
      ASSERT_TRUE(as_user.ok());
      std::filesystem::create_directory(root_.paths().UserHome(uid));
    }
    // Closed again before the test bodies run, so the test users can no longer add entries beside
    // their homes.
    std::filesystem::permissions(root_.path() / "home", std::filesystem::perms(0755));
  }

  // Uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value; after a
  // failure the test goes on with whatever blob holds.
  std::vector<uint8_t> Protect(uint32_t uid, const std::string& text) {
    std::vector<uint8_t> blob;
    EXPECT_EQ(protector_.Protect(CallerToken::FromUid(uid), Bytes(text), u"KivoVPN", {}, blob),
              kErrorSuccess);
    return blob;
  }

  // Borrows the string's memory. A temporary, as in Bytes("x"), lives just long enough for the
  // call it is passed to.
  static std::span<const uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
  }

  // Must be declared before protector_, which is initialized from its paths.
  TempRoot root_;
  DataProtector protector_{root_.paths()};
};

TEST_F(DataProtectorTest, RoundTripsWithAPrivateKeyOfTheUser) {
  const std::string secret = "private key material";
  const std::vector<uint8_t> blob = Protect(kTestUid, secret);
  // Nothing of the value appears in the clear.
  EXPECT_EQ(std::search(blob.begin(), blob.end(), secret.begin(), secret.end()), blob.end());
  SecretBytes plaintext;
  ASSERT_EQ(protector_.Unprotect(CallerToken::FromUid(kTestUid), blob, {}, plaintext),
            kErrorSuccess);
  EXPECT_EQ(std::string(plaintext.begin(), plaintext.end()), secret);

  const HeldFile key = HeldFile::Open(protector_.KeyPath(kTestUid), HeldKind::kRegularFile);
  ASSERT_TRUE(key.IsOpen());
  const auto descriptor = key.ReadSecurity();
  EXPECT_EQ(descriptor->owner_uid, kTestUid);
  // Owner-only access: with any group or other bits, further accounts could read the key.
  EXPECT_EQ(descriptor->mode & 0777, 0600u);
  HeldFileStatus status;
  ASSERT_TRUE(key.Status(status));
  EXPECT_EQ(status.size, DataProtector::kKeySize);
}

TEST_F(DataProtectorTest, EmptyValueRoundTrips) {
  const std::vector<uint8_t> blob = Protect(kTestUid, "");
  // Starts filled, so the test also shows that old content is replaced by the empty value.
  SecretBytes plaintext{1, 2};
  ASSERT_EQ(protector_.Unprotect(CallerToken::FromUid(kTestUid), blob, {}, plaintext),
            kErrorSuccess);
  EXPECT_TRUE(plaintext.empty());
}

TEST_F(DataProtectorTest, RefusesWhatItCannotOpen) {
  const std::vector<uint8_t> blob = Protect(kTestUid, "value");
  // Without this, the other user's case would fail for lack of a key rather than because the key
  // is the wrong one.
  Protect(kOtherUid, "gives the other user a key");
  const CallerToken owner = CallerToken::FromUid(kTestUid);
  const std::vector<uint8_t> entropy = {1, 2, 3};
  struct Case {
    const char* what;
    CallerToken user;
    std::vector<uint8_t> blob;
    std::vector<uint8_t> entropy;
  };
  std::vector<Case> cases = {
      {"another user's key", CallerToken::FromUid(kOtherUid), blob, {}},
      {"a user without a key", CallerToken::FromUid(4444), blob, {}},
      {"entropy not used to seal", owner, blob, entropy},
      {"empty blob", owner, {}, {}},
      {"truncated", owner, std::vector<uint8_t>(blob.begin(), blob.end() - 1), {}},
  };
  // Offset 0 hits the magic, 5 the version and 8 the description size, which turns from 14 to the
  // odd 15. Offset 14 lies in the description text, where the layout stays valid and the
  // authentication has to catch the change. The last byte belongs to the tag.
  for (const size_t offset : {size_t{0}, size_t{5}, size_t{8}, size_t{14}, blob.size() / 2,
                              blob.size() - 1}) {
    std::vector<uint8_t> flipped = blob;
    flipped[offset] ^= 0x01;
    cases.push_back({"one bit flipped", owner, flipped, {}});
  }
  for (const Case& c : cases) {
    // Filled beforehand to show that a refusal empties the output instead of leaving old bytes in
    // it.
    SecretBytes plaintext{9};
    EXPECT_EQ(protector_.Unprotect(c.user, c.blob, c.entropy, plaintext), kErrorInvalidData)
        << c.what;
    EXPECT_TRUE(plaintext.empty()) << c.what;
  }
  // The failed attempt to open must not have created a key for this user.
  EXPECT_FALSE(std::filesystem::exists(protector_.KeyPath(4444)));
}

TEST_F(DataProtectorTest, DamagedKeyIsAnErrorAndIsKept) {
  Protect(kTestUid, "value");
  const std::filesystem::path key = protector_.KeyPath(kTestUid);
  std::filesystem::resize_file(key, 31);
  std::vector<uint8_t> blob;
  EXPECT_EQ(protector_.Protect(CallerToken::FromUid(kTestUid), Bytes("x"), u"KivoVPN", {}, blob),
            kErrorInvalidData);
  EXPECT_TRUE(blob.empty());
  // The damaged file stays in place: a fresh key written over it would hide the damage and could
  // not open blobs sealed earlier.
  EXPECT_EQ(std::filesystem::file_size(key), 31u);
}

}  // namespace
}  // namespace kivovpn::platform
