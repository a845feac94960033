/*
 * Tests the endpoint record's byte layout and pipe name, and its publication, reading and removal
 * in a registry kept under a temporary root. The record tests need no registry; the others share a
 * fixture that creates the endpoint key and can plant raw values or change access rights behind
 * the registry functions' backs. They then check both the returned error and what is left in the
 * key, because a refusal must also leave the stored value as it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/runner/common/broker_pipe/broker_endpoint_record.h"
#include "windows/runner/common/broker_pipe/broker_endpoint_registry.h"
#include "windows/runner/common/registry_paths.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/posix_acl_linux.h"
#include "windows/runner/platform/registry/registry.h"

namespace kivovpn::broker_pipe {
namespace {

using platform::kErrorAccessDenied;
using platform::kErrorFileNotFound;
using platform::kErrorInvalidData;
using platform::kErrorSuccess;
using platform::PosixAclEntry;
using platform::PosixAclTag;
using platform::RegistryKey;

// Builds a record whose random bytes count up from first_byte, so a swapped or missing byte shows:
// 0x00 gives 00, 01, 02 and so on up to 1f. Magic and version keep the record's own defaults, and
// a process id of 0 yields an invalid record on purpose.
BrokerEndpointRecord MakeRecord(uint32_t process_id, uint8_t first_byte) {
  BrokerEndpointRecord record;
  record.process_id = process_id;
  for (size_t i = 0; i < record.random.size(); ++i) {
    record.random[i] = static_cast<uint8_t>(first_byte + i);
  }
  return record;
}

TEST(BrokerEndpointRecord, PipeNameSpellsTheRandomBytesInOrder) {
  const auto record = MakeRecord(4242, 0x00);
  EXPECT_EQ(FormatBrokerPipeName(record),
            "\\\\.\\pipe\\KivoVPN-Service-v2-"
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

  BrokerEndpointRecord wrong_magic = record;
  // This is the magic of the frame header, one digit away from the record's own.
  wrong_magic.magic = 0x31455056;
  BrokerEndpointRecord wrong_version = record;
  wrong_version.version = 1;
  // Each of the three is wrong in a single field, so every check in IsValid has to work by itself.
  for (const auto& invalid : {wrong_magic, wrong_version, MakeRecord(0, 0)}) {
    EXPECT_FALSE(invalid.IsValid());
    EXPECT_EQ(FormatBrokerPipeName(invalid), "");
  }
}

TEST(BrokerEndpointRecord, SerializesLittleEndianAndParsesExactly44Bytes) {
  const auto record = MakeRecord(0x01020304, 0xE0);
  const auto bytes = record.Serialize();
  // Thirteen bytes cover the three 32-bit fields and the first random byte. The process id
  // 0x01020304 has four different bytes, so its stored order 4, 3, 2, 1 proves the byte order.
  const std::vector<uint8_t> head(bytes.begin(), bytes.begin() + 13);
  EXPECT_EQ(head, (std::vector<uint8_t>{'V', 'P', 'E', '2', 2, 0, 0, 0, 4, 3, 2, 1, 0xE0}));
  EXPECT_EQ(BrokerEndpointRecord::Parse(bytes), record);
  // Zeros will do here, because the length alone decides whether Parse returns a record; the
  // fields are left to IsValid.
  const std::vector<uint8_t> longer(45);
  EXPECT_FALSE(BrokerEndpointRecord::Parse(std::span(bytes).first(43)).has_value());
  EXPECT_FALSE(BrokerEndpointRecord::Parse(longer).has_value());
}

class BrokerEndpointRegistryTest : public ::testing::Test {
 protected:
  // The key has to exist beforehand, since StoreEndpoint and the access tests open it without
  // publishing first.
  void SetUp() override {
    RegistryKey key;
    ASSERT_EQ(hklm_.CreateKey(common::kServiceEndpointKeyPath,
                              platform::RegistryKeyOption::kNonVolatile, key),
              kErrorSuccess);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The path is
  // printed, as the failure would otherwise point here and not at the caller.
  RegistryKey Open(std::string_view path) {
    RegistryKey key;
    EXPECT_EQ(hklm_.OpenKey(path, key), kErrorSuccess) << path;
    return key;
  }
  // Writes the value straight into the key, past the checks of PublishBrokerEndpoint, so that
  // tests can plant data which publication would refuse.
  void StoreEndpoint(uint32_t type, std::span<const uint8_t> bytes) {
    ASSERT_EQ(
        Open(common::kServiceEndpointKeyPath).SetValue(common::kEndpointValueName, type, bytes),
        kErrorSuccess);
  }
  // Gives user 1000 an entry of its own on the key's folder. The mask caps what a named user gets,
  // so it is 7 here to let the requested permissions take full effect.
  static void GrantUser(const RegistryKey& key, uint16_t permissions) {
    const std::vector<PosixAclEntry> entries = {
        {PosixAclTag::kUserObj, 7, platform::kAclUndefinedId},
        {PosixAclTag::kUser, permissions, 1000},
        {PosixAclTag::kGroupObj, 5, platform::kAclUndefinedId},
        {PosixAclTag::kMask, 7, platform::kAclUndefinedId},
        {PosixAclTag::kOther, 5, platform::kAclUndefinedId}};
    ASSERT_EQ(platform::WritePosixAcl(key.FolderHandle(), platform::PosixAclKind::kAccess, entries),
              kErrorSuccess);
  }

  // The root comes before the hive, because members are initialised in this order and the hive is
  // built from the root's paths.
  platform::TempRoot root_;
  platform::RegistryHive hklm_ = platform::RegistryHive::LocalMachine(root_.paths());
};

TEST_F(BrokerEndpointRegistryTest, PublishReadAndRemoveRoundTrip) {
  const platform::TempRoot fresh;  // no keys of ours yet: publication makes them
  const auto record = MakeRecord(77, 0x40);
  // Starts at a value that is not success, so the check below proves that publication sets the
  // code.
  uint32_t error = 99;
  ASSERT_TRUE(PublishBrokerEndpoint(fresh.paths(), record, error));
  EXPECT_EQ(error, kErrorSuccess);
  const auto read = ReadBrokerEndpoint(fresh.paths(), error);
  ASSERT_TRUE(read.has_value()) << error;
  EXPECT_EQ(*read, record);
  EXPECT_EQ(FormatBrokerPipeName(*read), FormatBrokerPipeName(record));

  RemoveBrokerEndpoint(fresh.paths(), record);
  EXPECT_FALSE(ReadBrokerEndpoint(fresh.paths(), error).has_value());
  EXPECT_EQ(error, kErrorFileNotFound);
  // Removal takes the value away but leaves the key in place.
  EXPECT_TRUE(platform::RegistryHive::LocalMachine(fresh.paths())
                  .KeyExists(common::kServiceEndpointKeyPath));
}

TEST_F(BrokerEndpointRegistryTest, AnInvalidRecordIsNeitherPublishedNorRemoved) {
  uint32_t error = 0;
  EXPECT_FALSE(PublishBrokerEndpoint(root_.paths(), MakeRecord(0, 1), error));
  EXPECT_EQ(error, kErrorInvalidData);
  EXPECT_FALSE(ReadBrokerEndpoint(root_.paths(), error).has_value());
  EXPECT_EQ(error, kErrorFileNotFound);

  // The stored bytes equal the record passed to removal, so the value survives because the record
  // is invalid and not because the two differ.
  const auto invalid = MakeRecord(0, 1).Serialize();
  StoreEndpoint(platform::kRegBinary, invalid);
  RemoveBrokerEndpoint(root_.paths(), MakeRecord(0, 1));
  platform::RegistryValue value;
  EXPECT_EQ(Open(common::kServiceEndpointKeyPath).QueryValue(common::kEndpointValueName, value),
            kErrorSuccess);
}

TEST_F(BrokerEndpointRegistryTest, RemovalLeavesTheRecordOfAServerThatStartedSince) {
  const auto old_server = MakeRecord(100, 0x00);
  const auto new_server = MakeRecord(200, 0x80);
  uint32_t error = 0;
  // Both servers publish to the same value, so the second record replaces the first. The removal
  // that follows is that of an old server which closes late and must not hide its successor from
  // clients.
  ASSERT_TRUE(PublishBrokerEndpoint(root_.paths(), old_server, error));
  ASSERT_TRUE(PublishBrokerEndpoint(root_.paths(), new_server, error));
  RemoveBrokerEndpoint(root_.paths(), old_server);
  const auto read = ReadBrokerEndpoint(root_.paths(), error);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, new_server);

  // Our bytes stored as another type are not our record either.
  StoreEndpoint(platform::kRegSz, old_server.Serialize());
  RemoveBrokerEndpoint(root_.paths(), old_server);
  platform::RegistryValue value;
  // Queried directly, because ReadBrokerEndpoint refuses a value of this type.
  EXPECT_EQ(Open(common::kServiceEndpointKeyPath).QueryValue(common::kEndpointValueName, value),
            kErrorSuccess);
}

TEST_F(BrokerEndpointRegistryTest, ClientsAcceptOnlyA44ByteBinaryValidRecord) {
  const auto record = MakeRecord(5, 0x10);
  const auto bytes = record.Serialize();
  struct Case {
    const char* what;
    uint32_t type;
    std::vector<uint8_t> data;
  };
  // Each case spoils one property of a record that would otherwise be accepted: its type, its
  // length in either direction, or its process id. The expected code is invalid data and not file
  // not found, as a value is there but cannot be used.
  const std::vector<Case> cases = {
      {"a string", platform::kRegSz, {bytes.begin(), bytes.end()}},
      {"43 bytes", platform::kRegBinary, {bytes.begin(), bytes.end() - 1}},
      {"45 bytes", platform::kRegBinary,
       [&] {
         std::vector<uint8_t> longer(bytes.begin(), bytes.end());
         longer.push_back(0);
         return longer;
       }()},
      {"process id 0", platform::kRegBinary,
       [] {
         const auto b = MakeRecord(0, 0x10).Serialize();
         return std::vector<uint8_t>(b.begin(), b.end());
       }()},
  };
  for (const auto& c : cases) {
    StoreEndpoint(c.type, c.data);
    uint32_t error = 0;
    EXPECT_FALSE(ReadBrokerEndpoint(root_.paths(), error).has_value()) << c.what;
    EXPECT_EQ(error, kErrorInvalidData) << c.what;
  }
}

TEST_F(BrokerEndpointRegistryTest, AnEndpointKeyThatIsNotProtectedIsRefused) {
  // Every entry names root, yet the key carries an ACL of its own.
  const std::vector<PosixAclEntry> root_only = {
      {PosixAclTag::kUserObj, 7, platform::kAclUndefinedId},
      {PosixAclTag::kUser, 7, 0},
      {PosixAclTag::kGroupObj, 5, platform::kAclUndefinedId},
      {PosixAclTag::kMask, 7, platform::kAclUndefinedId},
      {PosixAclTag::kOther, 5, platform::kAclUndefinedId}};
  // A default ACL is what new entries inside the folder inherit; it does not change who may use
  // the folder itself. The key is refused all the same.
  ASSERT_EQ(platform::WritePosixAcl(Open(common::kServiceEndpointKeyPath).FolderHandle(),
                                    platform::PosixAclKind::kDefault, root_only),
            kErrorSuccess);
  uint32_t error = 0;
  EXPECT_FALSE(PublishBrokerEndpoint(root_.paths(), MakeRecord(9, 9), error));
  EXPECT_EQ(error, kErrorAccessDenied);
  EXPECT_FALSE(ReadBrokerEndpoint(root_.paths(), error).has_value());
  EXPECT_EQ(error, kErrorAccessDenied);
  // File not found shows that the refusal came before anything was written.
  platform::RegistryValue value;
  EXPECT_EQ(Open(common::kServiceEndpointKeyPath).QueryValue(common::kEndpointValueName, value),
            kErrorFileNotFound);
}

TEST_F(BrokerEndpointRegistryTest, KeysUsersMayWriteAreRefusedKeysTheyMayReadPass) {
  const auto record = MakeRecord(31, 0x31);
  uint32_t error = 0;
  ASSERT_TRUE(PublishBrokerEndpoint(root_.paths(), record, error));

  // The right is granted on the product key and not on the endpoint key, so this also proves that
  // the check looks beyond the key that holds the value. Read and execute let a user find the
  // record but not replace it.
  GrantUser(Open(common::kProductKeyPath), platform::kAclRead | platform::kAclExecute);
  EXPECT_TRUE(PublishBrokerEndpoint(root_.paths(), record, error)) << error;
  EXPECT_TRUE(ReadBrokerEndpoint(root_.paths(), error).has_value()) << error;

  // Write access would let user 1000 change what lies below, so reading is refused as well as
  // publishing, although the record itself is unchanged.
  GrantUser(Open(common::kProductKeyPath), platform::kAclRead | platform::kAclWrite);
  EXPECT_FALSE(PublishBrokerEndpoint(root_.paths(), record, error));
  EXPECT_EQ(error, kErrorAccessDenied);
  EXPECT_FALSE(ReadBrokerEndpoint(root_.paths(), error).has_value());
  EXPECT_EQ(error, kErrorAccessDenied);
  RemoveBrokerEndpoint(root_.paths(), record);  // refused as well: the value stays
  // Back to owner 0, group 0 and mode 0755. That the record can be read again proves that the
  // removal above left it alone.
  ASSERT_EQ(
      platform::SetProtectedSecurity(Open(common::kProductKeyPath).FolderHandle(), 0, 0, 0755),
      kErrorSuccess);
  EXPECT_TRUE(ReadBrokerEndpoint(root_.paths(), error).has_value());

  // SOFTWARE itself, owned by a user.
  ASSERT_EQ(
      platform::SetProtectedSecurity(Open(common::kSoftwareKeyName).FolderHandle(), 1000, 0, 0755),
      kErrorSuccess);
  // Mode 0755 lets no one but the owner write, so the refusal here is due to the owner being user
  // 1000.
  EXPECT_FALSE(PublishBrokerEndpoint(root_.paths(), record, error));
  EXPECT_EQ(error, kErrorAccessDenied);
}

}  // namespace
}  // namespace kivovpn::broker_pipe
