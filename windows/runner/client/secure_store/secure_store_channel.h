// The desktop client's side of "com.kivovpn/windows_secure_store": the application module's own
// protected values (session token, preferences, location lists, migration state), read, written
// and deleted synchronously on the UI thread in the user's secure store. Only the module's keys
// are admitted, so the VPN identities kept in the same folder stay out of its reach.
#pragma once

#include <memory>
#include <string_view>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/method_reply.h"
#include "windows/runner/common/secure_store/secure_store.h"
#include "windows/runner/engine/public/binary_messenger.h"

namespace kivovpn::client {

inline constexpr std::string_view kSecureStoreChannelName = "com.kivovpn/windows_secure_store";

// Byte for byte: no case folding, no trimming.
bool IsSecureStoreChannelKey(std::string_view key);

// Answers one call before returning.
void HandleSecureStoreCall(const secure_store::SecureStore& store, const codec::MethodCall& call,
                           codec::MethodReply& reply);

// Installs the channel's handler on the messenger for the messenger's lifetime; the handler keeps
// the store alive.
void RegisterSecureStoreChannel(engine::BinaryMessenger& messenger,
                                std::shared_ptr<const secure_store::SecureStore> store);

}  // namespace kivovpn::client
