/*
 * Runs the secure-store channel from the calling side: each call is encoded by a method channel,
 * crosses a messenger pair to the registered handler and comes back as a response. The store
 * underneath writes real files in a temporary root, so the tests can also look at, damage or empty
 * an entry on disk. Queued error codes make the move and the removal fail on chosen tries. The
 * cases cover which keys are admitted, absent entries, failure details, and damaged entries that
 * must survive being read.
 */
#include "windows/runner/client/secure_store/secure_store_channel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/engine/public/method_channel.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::client {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;
using engine::MethodResponse;
using Kind = engine::MethodResponse::Kind;

// Spelled out again rather than shared with the channel, so a change to the message the module
// sees fails here.
constexpr char kReadFailed[] = "The protected value could not be read; it has been preserved.";

// A nullopt key leaves the entry out altogether, which is a different case from an empty key.
TypedValue Arguments(std::optional<std::string> key, std::optional<TypedValue> value = {}) {
  TypedValueMap map;
  if (key) map.emplace("key", TypedValue(*key));
  if (value) map.emplace("value", std::move(*value));
  return TypedValue(std::move(map));
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The channel on the host's end of a real messenger, over a store in a private root whose replace
// and remove steps fail with the codes the test queues; the test plays the application module.
class SecureStoreChannelTest : public ::testing::Test {
 protected:
  // The home is made for the process's own user, the one whose folder Entry looks in. The work is
  // done here because ASSERT_TRUE cannot be used in a constructor.
  void SetUp() override {
    ASSERT_TRUE(root_.MakeUserHome(platform::CallerToken::OfProcess().uid()));
    RegisterSecureStoreChannel(
        messenger_.host(),
        std::make_shared<secure_store::SecureStore>(
            root_.paths(), clock_, sleeper_,
            platform::FileReplace([this](platform::FileOperation, const std::filesystem::path&) {
              // An empty queue lets the step go ahead. Otherwise each try uses up the front code,
              // so the queue's length is the number of tries that will fail.
              if (faults_.empty()) return platform::kErrorSuccess;
              const uint32_t code = faults_.front();
              faults_.erase(faults_.begin());
              return code;
            })));
  }

  // The callback writes to a local, so the answer must arrive before InvokeMethod returns. A late
  // answer is reported as a failure, and a default response is returned so the test can go on.
  MethodResponse Call(std::string_view method, TypedValue arguments) {
    std::optional<MethodResponse> got;
    app_.InvokeMethod(method, std::move(arguments),
                      [&](MethodResponse response) { got = std::move(response); });
    EXPECT_TRUE(got.has_value()) << method << " was not answered at once";
    return got.value_or(MethodResponse{});
  }

  // The file the store keeps for a key: theme_mode, for instance, is KivoVPN/theme_mode.bin under
  // the user's local data folder.
  std::filesystem::path Entry(std::string_view key) const {
    return root_.paths().LocalAppData(platform::CallerToken::OfProcess().uid()) / "KivoVPN" /
           (std::string(key) + ".bin");
  }

  // The ASSERT leaves only this helper: after a response of the wrong kind the calling test still
  // goes on.
  static void ExpectError(const MethodResponse& response, std::string_view code,
                          std::string_view message) {
    ASSERT_EQ(response.kind, Kind::kError);
    EXPECT_EQ(response.error.code, code);
    EXPECT_EQ(response.error.message, message);
  }
  // Details that were left out and details sent as null both count as none.
  static void ExpectNoDetails(const MethodResponse& response) {
    EXPECT_TRUE(!response.error.details || response.error.details->IsNull());
  }
  // Uses the same integer widths as the channel's own details, 64 bits for the error and 32 for
  // the attempts, so that like is compared with like.
  static TypedValue Details(std::string stage, int64_t win32_error, int32_t attempts) {
    TypedValueMap map;
    map.emplace("stage", TypedValue(std::move(stage)));
    map.emplace("win32_error", TypedValue(win32_error));
    map.emplace("attempts", TypedValue(attempts));
    return TypedValue(std::move(map));
  }

  // The order matters at teardown: members go in reverse, so the messenger, whose handler uses the
  // fault queue and the store built on the clock and root, goes before them.
  platform::TempRoot root_;
  platform::FakeClock clock_;
  platform::FakeSleeper sleeper_{clock_};
  std::vector<uint32_t> faults_;
  engine::MessengerPair messenger_;
  engine::MethodChannel app_{std::string(kSecureStoreChannelName), messenger_.app()};
};

TEST_F(SecureStoreChannelTest, OnlyTheModulesKeysAreAdmitted) {
  // An identity entry of the same folder, written by the store itself: out of the channel's reach.
  ASSERT_TRUE(secure_store::SecureStore(root_.paths(), clock_, sleeper_)
                  .Write("wireguard_private_key", std::vector<uint8_t>{1, 2, 3}));
  // Kept to show at the end that the refused read, delete and write calls left the identity entry
  // as it was.
  const std::vector<uint8_t> identity = FileBytes(Entry("wireguard_private_key"));

  struct Case {
    const char* method;
    TypedValue arguments;
  };
  // Besides identity keys, the list has a wrong case, a trailing space, an empty and a missing
  // key, arguments that are no map, and a key that is no string. The last case pairs an unknown
  // method with an unlisted key to show that the key is checked first.
  const Case refused[] = {
      {"read", Arguments("wireguard_private_key")},
      {"delete", Arguments("wireguard_private_key")},
      {"write", Arguments("openvpn_identity_v1", TypedValue("x"))},
      {"read", Arguments("Access_token")},
      {"read", Arguments("access_token ")},
      {"read", Arguments("")},
      {"read", Arguments(std::nullopt)},
      {"read", TypedValue("access_token")},
      {"read", TypedValue()},
      {"read", TypedValue(TypedValueMap{{TypedValue("key"), TypedValue(int32_t{1})}})},
      {"clear", Arguments("no_such_key")},
  };
  for (const Case& c : refused) {
    const MethodResponse response = Call(c.method, c.arguments);
    ExpectError(response, "invalid_argument", "Invalid secure-store key.");
    ExpectNoDetails(response);
  }
  EXPECT_EQ(FileBytes(Entry("wireguard_private_key")), identity);

  // With a listed key the same unknown method gets past the key check and is answered as not
  // implemented.
  EXPECT_EQ(Call("clear", Arguments("access_token")).kind, Kind::kNotImplemented);
  EXPECT_EQ(Call("readAll", Arguments("theme_mode")).kind, Kind::kNotImplemented);

  // Every key of the module's own list goes through, the last as well as the first.
  for (const char* key : {"access_token", "location_migration_state", "ipv6_protection"}) {
    ASSERT_EQ(Call("write", Arguments(key, TypedValue(std::string("v:") + key))).kind,
              Kind::kSuccess)
        << key;
    const MethodResponse read = Call("read", Arguments(key));
    ASSERT_EQ(read.kind, Kind::kSuccess) << key;
    // The value contains its key, so a read that returned an earlier round's value would be
    // noticed.
    EXPECT_EQ(read.value, TypedValue(std::string("v:") + key));
  }
}

TEST_F(SecureStoreChannelTest, AbsentEntriesReadAsNullAndDeleteQuietly) {
  const MethodResponse read = Call("read", Arguments("access_token"));
  ASSERT_EQ(read.kind, Kind::kSuccess);
  EXPECT_TRUE(read.value.IsNull());
  const MethodResponse removed = Call("delete", Arguments("current_device_id"));
  ASSERT_EQ(removed.kind, Kind::kSuccess);
  EXPECT_TRUE(removed.value.IsNull());

  ASSERT_EQ(Call("write", Arguments("current_device_id", TypedValue("dev-1"))).kind,
            Kind::kSuccess);
  ASSERT_EQ(Call("delete", Arguments("current_device_id")).kind, Kind::kSuccess);
  EXPECT_FALSE(std::filesystem::exists(Entry("current_device_id")));
  EXPECT_TRUE(Call("read", Arguments("current_device_id")).value.IsNull());
}

TEST_F(SecureStoreChannelTest, WritesReportWhyTheyFailed) {
  const MethodResponse no_value = Call("write", Arguments("theme_mode"));
  ExpectError(no_value, "storage_error", "Unable to protect the value.");
  ExpectNoDetails(no_value);
  // A value that is not a string is treated like a missing one: the store is not called, so there
  // are no details.
  ExpectNoDetails(Call("write", Arguments("theme_mode", TypedValue(int32_t{3}))));

  // The limit itself is accepted and comes back whole; one byte more is refused. That failure
  // comes before the move, so it reports 0 attempts and leaves no file.
  const std::string largest(secure_store::kMaxValueSize, 'a');
  ASSERT_EQ(Call("write", Arguments("recent_locations", TypedValue(largest))).kind, Kind::kSuccess);
  EXPECT_EQ(Call("read", Arguments("recent_locations")).value, TypedValue(largest));

  const MethodResponse too_large =
      Call("write", Arguments("favorite_locations", TypedValue(largest + "a")));
  ExpectError(too_large, "storage_error", "Unable to protect the value.");
  EXPECT_EQ(too_large.error.details, Details("secure_store_protect", 223, 0));
  EXPECT_FALSE(std::filesystem::exists(Entry("favorite_locations")));

  // The move over the entry: refused six times in a row, then refused for good at once.
  faults_.assign(6, platform::kErrorAccessDenied);
  // Six codes give six failed tries. A seventh try would have found the queue empty and succeeded,
  // so this also pins where the store gives up.
  EXPECT_EQ(Call("write", Arguments("theme_mode", TypedValue("dark"))).error.details,
            Details("secure_store_replace", platform::kErrorAccessDenied, 6));
  // The sharing violation is tried again and the write fault ends the call, hence 2 attempts and
  // the second code in the details.
  faults_ = {platform::kErrorSharingViolation, platform::kErrorWriteFault};
  EXPECT_EQ(Call("write", Arguments("theme_mode", TypedValue("dark"))).error.details,
            Details("secure_store_replace", platform::kErrorWriteFault, 2));

  // Both codes were used up above, so this write succeeds and gives the removal below an entry to
  // fail on.
  ASSERT_EQ(Call("write", Arguments("theme_mode", TypedValue("dark"))).kind, Kind::kSuccess);
  faults_ = {platform::kErrorLockViolation, platform::kErrorWriteFault};
  const MethodResponse removal = Call("delete", Arguments("theme_mode"));
  ExpectError(removal, "storage_error", "Unable to remove the protected value.");
  EXPECT_EQ(removal.error.details, Details("secure_store_delete", platform::kErrorWriteFault, 2));
  // A removal that failed must leave the old value readable.
  EXPECT_EQ(Call("read", Arguments("theme_mode")).value, TypedValue("dark"));
}

TEST_F(SecureStoreChannelTest, DamagedEntriesAreReportedAndKept) {
  ASSERT_EQ(Call("write", Arguments("access_token", TypedValue("token"))).kind, Kind::kSuccess);
  std::vector<uint8_t> damaged = FileBytes(Entry("access_token"));
  // Keeps the index below in range: with 9 bytes, the smallest size let through, it is 4.
  ASSERT_GT(damaged.size(), 8u);
  // Flips one bit and keeps the length, so the read fails at decryption and not at the size check.
  damaged[damaged.size() - 5] ^= 0x40;
  std::ofstream(Entry("access_token"), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(damaged.data()), std::streamsize(damaged.size()));

  // The second round shows that the first failed read changed nothing. Had it removed the entry,
  // this read would succeed with null.
  for (int round = 0; round < 2; ++round) {
    const MethodResponse read = Call("read", Arguments("access_token"));
    ExpectError(read, "storage_decryption_failed", kReadFailed);
    ExpectNoDetails(read);
    EXPECT_EQ(FileBytes(Entry("access_token")), damaged);
  }

  // Leaves an entry of zero bytes, which is reported as corrupt rather than absent and is not
  // removed.
  std::ofstream(Entry("selected_location"), std::ios::binary | std::ios::trunc).flush();
  ExpectError(Call("read", Arguments("selected_location")), "storage_corrupt", kReadFailed);
  EXPECT_TRUE(std::filesystem::exists(Entry("selected_location")));
}

}  // namespace
}  // namespace kivovpn::client
