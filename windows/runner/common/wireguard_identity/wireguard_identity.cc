/*
 * Keeps one WireGuard identity in the secure store as three entries, two key texts and the account
 * id they belong to, and decides whether it can be used again. Prepare is the full path: it checks
 * the account id, loads, and only for an unusable identity runs the caller's reset and then
 * creates a new one. The methods share no state but the store, so each call judges what is stored
 * at that moment.
 */
#include "windows/runner/common/wireguard_identity/wireguard_identity.h"

#include <array>
#include <span>
#include <string>
#include <utility>

#include "windows/runner/common/wireguard_identity/account_id.h"
#include "windows/runner/common/wireguard_identity/wireguard_key.h"
#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::wireguard {
namespace {

using platform::SecretBytes;
using secure_store::SecureStoreReadStatus;

// The view is valid only while `bytes` lives and is not changed.
std::string_view AsText(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Absence is an ordinary state, as before the first identity; any other status but success counts
// as corruption in Load.
bool IsReadOrAbsent(SecureStoreReadStatus status) {
  return status == SecureStoreReadStatus::kSuccess || status == SecureStoreReadStatus::kAbsent;
}

}  // namespace

// The account id is not checked here but in Prepare; a malformed one stored directly would make
// the next load report corruption.
WireGuardFailureCode WireGuardIdentity::CreateWireGuardIdentity(std::string_view account_id,
                                                                std::string& public_key) const {
  platform::WipeAndClear(public_key);
  WireGuardKeyPair pair;
  if (!GenerateWireGuardKeyPair(pair)) return WireGuardFailureCode::kRuntimeUnavailable;
  SecretBytes private_text = EncodeWireGuardKey(pair.private_key);
  SecretBytes public_text = EncodeWireGuardKey(pair.public_key);
  pair = {};

  // The account id is written last: on an emptied store, a run that ends early leaves something
  // that loads as unusable, not as valid.
  const std::array<std::pair<std::string_view, std::span<const uint8_t>>, 3> entries = {{
      {kPrivateKeyEntry, private_text},
      {kPublicKeyEntry, public_text},
      {kAccountIdEntry,
       std::span(reinterpret_cast<const uint8_t*>(account_id.data()), account_id.size())},
  }};
  // The encoder answers a key of the wrong size with an empty text, which is caught here before
  // the first write.
  bool stored = IsValidWireGuardKey(private_text) && IsValidWireGuardKey(public_text);
  for (const auto& [name, value] : entries) {
    if (!stored) break;
    stored = store_.Write(name, value);
  }
  if (!stored) {
    // No half-written identity stays behind; whether that delete worked changes nothing here.
    DeleteWireGuardIdentity();
    return WireGuardFailureCode::kStorageFailure;
  }
  public_key.assign(AsText(public_text));
  return WireGuardFailureCode::kNone;
}

// All three entries are read before any verdict, because corruption outranks absence: a malformed
// account id next to a missing private key is corrupt. The two keys are not checked against each
// other.
StoredIdentity WireGuardIdentity::LoadWireGuardIdentity(std::string_view account_id,
                                                        std::string& public_key) const {
  platform::WipeAndClear(public_key);
  SecretBytes private_text;
  SecretBytes public_text;
  SecretBytes stored_account;
  const SecureStoreReadStatus private_status = store_.Read(kPrivateKeyEntry, &private_text);
  const SecureStoreReadStatus public_status = store_.Read(kPublicKeyEntry, &public_text);
  const SecureStoreReadStatus account_status = store_.Read(kAccountIdEntry, &stored_account);

  if (!IsReadOrAbsent(private_status) || !IsReadOrAbsent(public_status) ||
      !IsReadOrAbsent(account_status)) {
    return StoredIdentity::kCorrupt;
  }
  // An entry that was read must pass its rule; an absent one merely leaves the identity unusable.
  const bool private_read = private_status == SecureStoreReadStatus::kSuccess;
  const bool public_read = public_status == SecureStoreReadStatus::kSuccess;
  const bool account_read = account_status == SecureStoreReadStatus::kSuccess;
  if ((private_read && !IsValidWireGuardKey(private_text)) ||
      (public_read && !IsValidWireGuardKey(public_text)) ||
      (account_read && !IsValidAccountId(AsText(stored_account)))) {
    return StoredIdentity::kCorrupt;
  }
  if (!private_read || !public_read || !account_read || AsText(stored_account) != account_id) {
    return StoredIdentity::kUnusable;
  }
  public_key.assign(AsText(public_text));
  return StoredIdentity::kValid;
}

// Absent, unreadable and malformed all give an empty string, which cannot be mistaken for an id
// because a valid one has at least one character.
std::string WireGuardIdentity::ReadStoredAccountId() const {
  SecretBytes stored;
  if (!store_.ReadValue(kAccountIdEntry, stored) || !IsValidAccountId(AsText(stored))) return {};
  return std::string(AsText(stored));
}

// Returns the key as its 44-character text, not as 32 raw bytes, or empty if there is no valid
// one.
SecretBytes WireGuardIdentity::ReadStoredPrivateKey() const {
  SecretBytes stored;
  if (!store_.ReadValue(kPrivateKeyEntry, stored) || !IsValidWireGuardKey(stored)) stored.clear();
  return stored;
}

WireGuardFailureCode WireGuardIdentity::DeleteWireGuardIdentity() const {
  // The private key goes first, so a failure further on still leaves the secret removed.
  for (const std::string_view name : {kPrivateKeyEntry, kPublicKeyEntry, kAccountIdEntry}) {
    if (!store_.Delete(name)) return WireGuardFailureCode::kStorageFailure;
  }
  return WireGuardFailureCode::kNone;
}

WireGuardFailureCode WireGuardIdentity::PrepareWireGuardIdentity(std::string_view account_id,
                                                                 ProtectionRemoval removal,
                                                                 const IdentityReset& reset,
                                                                 std::string& public_key) const {
  platform::WipeAndClear(public_key);
  if (!IsValidAccountId(account_id)) return WireGuardFailureCode::kKeyUnavailable;
  switch (LoadWireGuardIdentity(account_id, public_key)) {
    case StoredIdentity::kValid:
      return WireGuardFailureCode::kNone;
    case StoredIdentity::kCorrupt:
      // Returns before the reset, so corrupt entries stay as they are instead of being replaced.
      return WireGuardFailureCode::kStorageFailure;
    case StoredIdentity::kUnusable:
      break;
  }
  // Creation starts only after the reset has succeeded; its failure code goes to the caller
  // unchanged.
  if (const WireGuardFailureCode code = reset(removal); code != WireGuardFailureCode::kNone) {
    return code;
  }
  return CreateWireGuardIdentity(account_id, public_key);
}

}  // namespace kivovpn::wireguard
