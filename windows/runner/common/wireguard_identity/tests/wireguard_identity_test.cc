/*
 * Runs the WireGuard identity procedures against a secure store under a temporary root, with a
 * fake clock and sleeper. The tests seed entries through the store, call the identity methods, and
 * then compare the stored entries, the returned public key and the recorded resets. Trouble is
 * brought in by plain bytes in place of a sealed entry, by a store that refuses one file operation
 * on one entry, or by a reset that fails.
 */
#include "windows/runner/common/wireguard_identity/wireguard_identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/common/wireguard_identity/wireguard_key.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::wireguard {
namespace {

namespace fs = std::filesystem;
using platform::SecretBytes;
using secure_store::SecureStore;

constexpr uint32_t kTestUid = 4242;
constexpr std::string_view kAccount = "acct-1";
// Loading checks the form of each key text but does not derive one key from the other, so the
// tests can store this text as both private and public key.
constexpr std::string_view kValidKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// What a test puts in place of an entry that cannot be unsealed.
constexpr std::string_view kUnreadable = "<unreadable>";

// EVP_DecodeBlock counts padding as decoded bytes: 44 characters give 33, and taking one off
// leaves the 32 of the key. That holds only for text with a single "=". A decoding error returns
// -1 and ends as an empty result.
SecretBytes Decode(std::string_view text) {
  SecretBytes bytes(text.size());
  const int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const uint8_t*>(text.data()),
                                     static_cast<int>(text.size()));
  bytes.resize(length > 0 ? static_cast<size_t>(length) - 1 : 0);  // the padding's byte
  return bytes;
}

// A view without a copy: the text has to outlive the span.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The real secure store of a test user, in a private machine root, used as that user's caller.
class WireGuardIdentityTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works without the user's
  // home.
  void SetUp() override { ASSERT_TRUE(root_.MakeUserHome(kTestUid)); }

  // Gives nullopt whenever ReadValue fails, whatever the reason, so nullopt alone does not prove
  // that the entry's file is missing.
  std::optional<std::string> Entry(std::string_view name) const {
    SecretBytes value;
    if (!store_.ReadValue(name, value)) return std::nullopt;
    return std::string(value.begin(), value.end());
  }

  void Put(std::string_view name, std::string_view value) {
    if (value == kUnreadable) {
      // Writes past the store, straight to the entry's path, so the content is never sealed. The
      // folder is created here because no store write need have come before.
      const fs::path path = store_.SecureStoreEntryPath(name);
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << "not a sealed blob";
      return;
    }
    // A fatal assertion in a helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(store_.Write(name, Bytes(value))) << name;
  }

  // A store whose replace or remove of one entry fails for good.
  SecureStore StoreFailingOn(platform::FileOperation failing, std::string_view entry) {
    // Built on the fixture's root, clock and sleeper, so it works on the same entries as `store_`
    // and Entry can show what it left behind. The lambda owns its copy of the file name because it
    // outlives the `entry` view.
    return SecureStore(
        root_.paths(), clock_, sleeper_,
        platform::FileReplace([failing, file = std::string(entry) + ".bin"](
                                  platform::FileOperation operation, const fs::path& to) {
          // The answer is the same on every attempt, so trying again does not help; other entries
          // and other operations are not refused.
          return operation == failing && to.filename() == file ? platform::kErrorDiskFull
                                                               : platform::kErrorSuccess;
        }));
  }

  // Stands in for the teardown that precedes a new identity: it records the switch and deletes.
  IdentityReset RecordingReset(const WireGuardIdentity& identity) {
    // The returned function refers to the fixture and to `identity`, so both must outlive it. The
    // result of the delete becomes the result of the reset, which Prepare passes on if it is a
    // failure.
    return [this, &identity](ProtectionRemoval removal) {
      resets_.push_back(removal);
      return identity.DeleteWireGuardIdentity();
    };
  }

  // Members are built in this order, and the order matters: the sleeper needs the clock, the store
  // needs root, clock and sleeper, and the identity needs the store. The caller scope begins
  // before the store is built and ends after it is gone.
  platform::TempRoot root_;
  platform::FakeClock clock_;
  platform::FakeSleeper sleeper_{clock_};
  const platform::CallerTokenScope caller_{platform::CallerToken::FromUid(kTestUid)};
  SecureStore store_{root_.paths(), clock_, sleeper_};
  WireGuardIdentity identity_{store_};
  std::vector<ProtectionRemoval> resets_;
};

// Three calls on one store: the first finds nothing and creates, the second finds its own account
// and reuses, the third brings another account and replaces. `resets_` grows across the calls, so
// its size shows which of them went through the reset.
TEST_F(WireGuardIdentityTest, PrepareCreatesOnceAndReusesForTheSameAccountOnly) {
  std::string first;
  ASSERT_EQ(identity_.PrepareWireGuardIdentity(kAccount, ProtectionRemoval::kKeep,
                                               RecordingReset(identity_), first),
            WireGuardFailureCode::kNone);
  // An empty store counts as unusable, so even the first prepare runs the reset, with the removal
  // value it was given.
  EXPECT_EQ(resets_, std::vector<ProtectionRemoval>{ProtectionRemoval::kKeep});

  // The stored form: two key texts of 44 characters with one "=", a clamped private key whose
  // public value is the stored public key, and the account id as given.
  const std::optional<std::string> private_text = Entry(kPrivateKeyEntry);
  ASSERT_TRUE(private_text);
  EXPECT_EQ(Entry(kPublicKeyEntry), first);
  EXPECT_EQ(Entry(kAccountIdEntry), std::string(kAccount));
  for (const std::string& text : {*private_text, first}) {
    // 30 of the 32 bytes fill 40 characters; the last two bytes take three more and one "=", which
    // puts the padding at index 43 of 44.
    ASSERT_EQ(text.size(), 44u);
    EXPECT_EQ(text.find('='), 43u);
    EXPECT_TRUE(IsValidWireGuardKey(text));
  }
  const SecretBytes private_key = Decode(*private_text);
  ASSERT_EQ(private_key.size(), 32u);
  // Clamping clears the low three bits of byte 0, which makes it a multiple of 8. In byte 31 it
  // clears the top bit and sets the next one, which leaves 0x40 to 0x7F.
  EXPECT_EQ(private_key[0] % 8, 0);
  EXPECT_GE(private_key[31], 0x40);
  EXPECT_LE(private_key[31], 0x7F);
  SecretBytes derived;
  ASSERT_TRUE(DeriveX25519PublicKey(private_key, derived));
  EXPECT_EQ(derived, Decode(first));

  std::string again;
  ASSERT_EQ(identity_.PrepareWireGuardIdentity(kAccount, ProtectionRemoval::kKeep,
                                               RecordingReset(identity_), again),
            WireGuardFailureCode::kNone);
  EXPECT_EQ(again, first);
  // Still the one reset of the first call: reuse does not touch the stored identity.
  EXPECT_EQ(resets_.size(), 1u);

  // Account ids are compared byte for byte: another case is another account.
  std::string other;
  ASSERT_EQ(identity_.PrepareWireGuardIdentity("ACCT-1", ProtectionRemoval::kRemove,
                                               RecordingReset(identity_), other),
            WireGuardFailureCode::kNone);
  EXPECT_NE(other, first);
  EXPECT_EQ(resets_,
            (std::vector<ProtectionRemoval>{ProtectionRemoval::kKeep, ProtectionRemoval::kRemove}));
  EXPECT_EQ(Entry(kAccountIdEntry), "ACCT-1");
  std::string loaded;
  // The store holds one identity at a time, so the first account now finds another account's
  // entries and gets no key.
  EXPECT_EQ(identity_.LoadWireGuardIdentity(kAccount, loaded), StoredIdentity::kUnusable);
  EXPECT_TRUE(loaded.empty());
  EXPECT_EQ(identity_.LoadWireGuardIdentity("ACCT-1", loaded), StoredIdentity::kValid);
  EXPECT_EQ(loaded, other);
}

// Each case seeds its entries, asks Load for the condition, then runs Prepare on the same entries
// and checks the outcome that belongs to that condition.
TEST_F(WireGuardIdentityTest, StoredConditionsDecideWhatPrepareDoes) {
  struct Case {
    const char* name;
    std::map<std::string_view, std::string_view> entries;
    StoredIdentity condition;
  };
  // The right length of 44, but with "A" where the "=" belongs, so it stands for 33 bytes; a check
  // of the length alone would let it through.
  const std::string_view no_padding = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8A";
  // A malformed entry outranks a missing one: the short private key stands alone in the store, yet
  // the result is corrupt and not unusable. Likewise "acct.1" is corrupt rather than another
  // account's id, because it breaks the id rule before any comparison.
  const Case cases[] = {
      {"valid",
       {{kPrivateKeyEntry, kValidKey}, {kPublicKeyEntry, kValidKey}, {kAccountIdEntry, kAccount}},
       StoredIdentity::kValid},
      {"nothing stored", {}, StoredIdentity::kUnusable},
      {"only the private key", {{kPrivateKeyEntry, kValidKey}}, StoredIdentity::kUnusable},
      {"another account's",
       {{kPrivateKeyEntry, kValidKey}, {kPublicKeyEntry, kValidKey}, {kAccountIdEntry, "acct-2"}},
       StoredIdentity::kUnusable},
      {"public key without its padding",
       {{kPrivateKeyEntry, kValidKey}, {kPublicKeyEntry, no_padding}, {kAccountIdEntry, kAccount}},
       StoredIdentity::kCorrupt},
      {"short private key",
       {{kPrivateKeyEntry, kValidKey.substr(0, 43)}},
       StoredIdentity::kCorrupt},
      {"account id with a dot",
       {{kPrivateKeyEntry, kValidKey}, {kPublicKeyEntry, kValidKey}, {kAccountIdEntry, "acct.1"}},
       StoredIdentity::kCorrupt},
      {"public key entry that cannot be unsealed",
       {{kPrivateKeyEntry, kValidKey}, {kPublicKeyEntry, kUnreadable}, {kAccountIdEntry, kAccount}},
       StoredIdentity::kCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries of the previous case would otherwise mix with this one's. In the first round nothing
    // is stored, so this also expects a delete of absent entries to succeed.
    ASSERT_EQ(identity_.DeleteWireGuardIdentity(), WireGuardFailureCode::kNone);
    for (const auto& [name, value] : c.entries) Put(name, value);
    // Taken before Load and Prepare run, as the state the corrupt branch compares with.
    const std::optional<std::string> stored_public = Entry(kPublicKeyEntry);
    resets_.clear();

    std::string public_key;
    EXPECT_EQ(identity_.LoadWireGuardIdentity(kAccount, public_key), c.condition);
    EXPECT_EQ(public_key, c.condition == StoredIdentity::kValid ? kValidKey : "");

    const WireGuardFailureCode code = identity_.PrepareWireGuardIdentity(
        kAccount, ProtectionRemoval::kKeep, RecordingReset(identity_), public_key);
    switch (c.condition) {
      case StoredIdentity::kValid:
        EXPECT_EQ(code, WireGuardFailureCode::kNone);
        EXPECT_EQ(public_key, kValidKey);
        EXPECT_TRUE(resets_.empty());
        break;
      case StoredIdentity::kCorrupt:  // nothing deleted or rewritten
        EXPECT_EQ(code, WireGuardFailureCode::kStorageFailure);
        EXPECT_TRUE(public_key.empty());
        EXPECT_TRUE(resets_.empty());
        EXPECT_EQ(Entry(kPublicKeyEntry), stored_public);
        // Looks for the file itself, since the question is whether Prepare removed it and not
        // whether it can be read.
        EXPECT_EQ(fs::exists(store_.SecureStoreEntryPath(kPrivateKeyEntry)),
                  c.entries.contains(kPrivateKeyEntry));
        break;
      case StoredIdentity::kUnusable:  // replaced by a fresh identity of the account
        EXPECT_EQ(code, WireGuardFailureCode::kNone);
        EXPECT_NE(public_key, kValidKey);
        EXPECT_EQ(resets_.size(), 1u);
        EXPECT_EQ(Entry(kPublicKeyEntry), public_key);
        EXPECT_EQ(Entry(kAccountIdEntry), std::string(kAccount));
        break;
    }
  }
}

TEST_F(WireGuardIdentityTest, InvalidAccountIdTouchesNothing) {
  for (const std::string& account : {std::string(129, 'a'), std::string("acct.1"), std::string()}) {
    // Starts non-empty so that the check below shows the output is cleared on a refusal too.
    std::string public_key = "stale";
    EXPECT_EQ(identity_.PrepareWireGuardIdentity(account, ProtectionRemoval::kKeep,
                                                 RecordingReset(identity_), public_key),
              WireGuardFailureCode::kKeyUnavailable);
    EXPECT_TRUE(public_key.empty());
  }
  EXPECT_TRUE(resets_.empty());
  // The id is refused before Prepare makes its first store call, so not even the store's folder
  // comes into being.
  EXPECT_FALSE(fs::exists(store_.SecureStoreDirectory()));
}

TEST_F(WireGuardIdentityTest, AFailedResetEndsThePrepare) {
  std::string public_key;
  // The reset returns a code that Prepare has no path of its own to produce, so seeing it here
  // shows that it was passed on unchanged. No key may be created after it.
  EXPECT_EQ(identity_.PrepareWireGuardIdentity(
                kAccount, ProtectionRemoval::kRemove,
                [](ProtectionRemoval) { return WireGuardFailureCode::kTunnelFailure; }, public_key),
            WireGuardFailureCode::kTunnelFailure);
  EXPECT_FALSE(Entry(kPrivateKeyEntry));
}

TEST_F(WireGuardIdentityTest, FailedStoreWritesAndDeletesReportStorageFailure) {
  // The public key cannot be stored: the private key already written goes again.
  const SecureStore failing_write =
      StoreFailingOn(platform::FileOperation::kReplace, kPublicKeyEntry);
  std::string public_key = "stale";
  EXPECT_EQ(WireGuardIdentity(failing_write).CreateWireGuardIdentity(kAccount, public_key),
            WireGuardFailureCode::kStorageFailure);
  EXPECT_TRUE(public_key.empty());
  // The cleanup goes through the failing store as well, but that store refuses only kReplace, so
  // its deletes work. Entry reads through the fixture's own store on the same root.
  for (const std::string_view entry : {kPrivateKeyEntry, kPublicKeyEntry, kAccountIdEntry}) {
    EXPECT_FALSE(Entry(entry)) << entry;
  }

  // A delete that fails stops there: the entries after it are not attempted.
  ASSERT_EQ(identity_.CreateWireGuardIdentity(kAccount, public_key), WireGuardFailureCode::kNone);
  const SecureStore failing_delete =
      StoreFailingOn(platform::FileOperation::kRemove, kPublicKeyEntry);
  EXPECT_EQ(WireGuardIdentity(failing_delete).DeleteWireGuardIdentity(),
            WireGuardFailureCode::kStorageFailure);
  // The private key is deleted first, so it is gone even though the delete as a whole failed.
  EXPECT_FALSE(Entry(kPrivateKeyEntry));
  EXPECT_EQ(Entry(kPublicKeyEntry), public_key);
  EXPECT_EQ(Entry(kAccountIdEntry), std::string(kAccount));
}

}  // namespace
}  // namespace kivovpn::wireguard
