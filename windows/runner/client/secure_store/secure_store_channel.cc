/*
 * Serves an application module's read, write and delete calls on its protected values. The
 * registered handler decodes each message and hands the call, with a reply object wrapped around
 * the responder, to HandleSecureStoreCall. That function first checks the key against a fixed
 * list, then makes at most one store call and turns the outcome into a reply. Nothing is
 * remembered between calls; the store, which the handler co-owns, is the only state they share.
 */
#include "windows/runner/client/secure_store/secure_store_channel.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "windows/runner/engine/public/method_result.h"
#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::client {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;
using secure_store::SecureStoreFailure;
using secure_store::SecureStoreReadStatus;

// The array size must equal the number of names. A larger size would still compile but leave empty
// strings at the end, and the empty key would then be admitted.
constexpr std::array<std::string_view, 20> kSecureStoreKeys = {
    "access_token",
    "selected_location",
    "theme_mode",
    "vpn_protocol",
    "app_language",
    "kill_switch",
    "dns_protection",
    "ipv6_protection",
    "automatic_reconnect",
    "security_settings",
    "auto_connect_on_launch",
    "windows_notifications",
    "favorite_locations",
    "recent_locations",
    "current_device_id",
    "location_migration_id",
    "location_migration_device_id",
    "location_migration_target_location_id",
    "location_migration_user_id",
    "location_migration_state",
};

constexpr std::string_view kInvalidKeyMessage = "Invalid secure-store key.";
constexpr std::string_view kReadFailedMessage =
    "The protected value could not be read; it has been preserved.";
constexpr std::string_view kWriteFailedMessage = "Unable to protect the value.";
constexpr std::string_view kDeleteFailedMessage = "Unable to remove the protected value.";
constexpr std::string_view kStorageError = "storage_error";

// The caller deals with kSuccess and kAbsent first, so the default stands for the remaining
// failures. A new status falls there too until it is given a code.
std::string_view ReadFailureCode(SecureStoreReadStatus status) {
  switch (status) {
    case SecureStoreReadStatus::kAccessDenied:
      return "storage_access_denied";
    case SecureStoreReadStatus::kBadSize:
      return "storage_corrupt";
    case SecureStoreReadStatus::kUnprotectFailed:
      return "storage_decryption_failed";
    default:
      return "storage_io_error";
  }
}

// The module learns on which try the final step (the move or the removal) ended; a failure in an
// earlier step reports no try at all.
TypedValue FailureDetails(const SecureStoreFailure& failure) {
  const bool final_step =
      failure.stage == secure_store::kStageReplace || failure.stage == secure_store::kStageDelete;
  TypedValueMap details;
  details.emplace("stage", TypedValue(failure.stage));
  // Sent as 64 bits because a signed 32-bit number could not hold codes from 0x80000000 up.
  details.emplace("win32_error", TypedValue(static_cast<int64_t>(failure.win32_error)));
  details.emplace("attempts", TypedValue(static_cast<int32_t>(final_step ? failure.attempts : 0)));
  return TypedValue(std::move(details));
}

// Null for a missing entry and for one that is not a string, so callers treat both alike. The
// pointer leads into the map and is good only while the map is.
const std::string* StringEntry(const TypedValueMap& map, std::string_view key) {
  const TypedValue* value = codec::Find(map, key);
  return value == nullptr ? nullptr : value->AsString();
}

// A view, not a copy: the text must outlive it. The length comes from the string, so zero bytes
// inside it count.
std::span<const uint8_t> BytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool IsSecureStoreChannelKey(std::string_view key) {
  return std::find(kSecureStoreKeys.begin(), kSecureStoreKeys.end(), key) != kSecureStoreKeys.end();
}

void HandleSecureStoreCall(const secure_store::SecureStore& store, const codec::MethodCall& call,
                           codec::MethodReply& reply) {
  const TypedValueMap* arguments = call.arguments.AsMap();
  const std::string* key = arguments == nullptr ? nullptr : StringEntry(*arguments, "key");
  // The key is judged before the method, so an unknown method with an unlisted key answers
  // invalid_argument, not NotImplemented.
  if (key == nullptr || !IsSecureStoreChannelKey(*key)) {
    reply.Error("invalid_argument", kInvalidKeyMessage);
    return;
  }

  if (call.method == "read") {
    platform::SecretBytes value;
    const SecureStoreReadStatus status = store.Read(*key, &value);
    // An entry that was never written is an ordinary answer: success without a value, which the
    // module receives as null.
    if (status == SecureStoreReadStatus::kAbsent) {
      reply.Success();
    } else if (status != SecureStoreReadStatus::kSuccess) {
      reply.Error(ReadFailureCode(status), kReadFailedMessage);
    } else {
      // The reply's copy is wiped by the value and the envelope; `value` by its own type.
      reply.Success(TypedValue(std::string(value.begin(), value.end())));
    }
  } else if (call.method == "write") {
    // The map can be dereferenced unchecked here, since a key was found in it above.
    const std::string* value = StringEntry(*arguments, "value");
    // Nothing was tried in the store, so this error has the code and message of a failed write but
    // no details. An empty string is a value and goes on to the store.
    if (value == nullptr) {
      reply.Error(kStorageError, kWriteFailedMessage);
      return;
    }
    SecureStoreFailure failure;
    if (store.Write(*key, BytesOf(*value), &failure)) {
      reply.Success();
    } else {
      reply.Error(kStorageError, kWriteFailedMessage, FailureDetails(failure));
    }
  } else if (call.method == "delete") {
    SecureStoreFailure failure;
    if (store.Delete(*key, &failure)) {
      reply.Success();
    } else {
      reply.Error(kStorageError, kDeleteFailedMessage, FailureDetails(failure));
    }
  } else {
    reply.NotImplemented();
  }
}

void RegisterSecureStoreChannel(engine::BinaryMessenger& messenger,
                                std::shared_ptr<const secure_store::SecureStore> store) {
  messenger.SetMessageHandler(
      kSecureStoreChannelName,
      [store = std::move(store)](std::span<const uint8_t> message,
                                 std::unique_ptr<engine::BinaryResponder> responder) {
        const std::optional<codec::MethodCall> call =
            codec::MethodCallCodec().DecodeMethodCall(message);
        if (!call) {
          // Without a decoded call there is nothing to answer in an envelope, so the reply is
          // empty. This must come before the responder is moved into the result below.
          responder->Send({});
          return;
        }
        // The result and the call are locals passed by reference, which works because the call is
        // answered before HandleSecureStoreCall returns.
        engine::MethodResult result(std::move(responder));
        HandleSecureStoreCall(*store, *call, result);
      });
}

}  // namespace kivovpn::client
