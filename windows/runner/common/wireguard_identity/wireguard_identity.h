// The caller's WireGuard identity: an X25519 key pair bound to a service account, kept in three
// entries of the caller's secure store. The desktop client reads the same entries by the same
// rules.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "windows/runner/common/secure_store/secure_store.h"
#include "windows/runner/common/wireguard_identity/wireguard_failure.h"
#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::wireguard {

inline constexpr std::string_view kPrivateKeyEntry = "wireguard_private_key";
inline constexpr std::string_view kPublicKeyEntry = "wireguard_public_key";
inline constexpr std::string_view kAccountIdEntry = "wireguard_account_id";

// What the store holds for a given account.
enum class StoredIdentity {
  kValid,     // all three entries read, both keys and the account id pass their rules, same account
  kCorrupt,   // an entry could not be read for a reason other than its absence, or fails its rule
  kUnusable,  // entries absent, or a valid identity of another account
};

// Whether replacing an identity also takes the network protection down (the tunnel always goes).
enum class ProtectionRemoval { kKeep, kRemove };

// Takes down what the old identity's keys are in use by (the tunnel, optionally the protection) and
// deletes the stored identity; answers kNone or the failure.
using IdentityReset = std::function<WireGuardFailureCode(ProtectionRemoval removal)>;

// Every call reads and writes the secure store of the thread's caller, as the store itself
// impersonates it. No key text, key or account id is ever logged.
class WireGuardIdentity {
 public:
  explicit WireGuardIdentity(const secure_store::SecureStore& store) : store_(store) {}

  // A new key pair for the account, replacing whatever was stored; the public key text on success.
  // kRuntimeUnavailable when the key pair cannot be made; kStorageFailure when storing fails, after
  // the entries already written were deleted again.
  WireGuardFailureCode CreateWireGuardIdentity(std::string_view account_id,
                                               std::string& public_key) const;

  // The stored identity's condition for the account; the public key text only when kValid. The
  // public key is not recomputed from the private key: the two entries are trusted as a pair.
  StoredIdentity LoadWireGuardIdentity(std::string_view account_id, std::string& public_key) const;

  // The stored account id when it reads and passes its rule; empty otherwise.
  std::string ReadStoredAccountId() const;
  // The stored private key text when it reads and passes the key rule; empty (wiped) otherwise.
  platform::SecretBytes ReadStoredPrivateKey() const;

  // Deletes the three entries in order; the first failure stops with kStorageFailure. Absent
  // entries count as deleted.
  WireGuardFailureCode DeleteWireGuardIdentity() const;

  // The public key of an identity valid for the account, made when needed: kKeyUnavailable for an
  // invalid account id; kStorageFailure, touching nothing, when the stored identity is corrupt;
  // otherwise `reset` (with `removal`) and a new identity.
  WireGuardFailureCode PrepareWireGuardIdentity(std::string_view account_id,
                                                ProtectionRemoval removal,
                                                const IdentityReset& reset,
                                                std::string& public_key) const;

 private:
  const secure_store::SecureStore& store_;
};

}  // namespace kivovpn::wireguard
