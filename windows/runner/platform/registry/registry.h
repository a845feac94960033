// The registry: hives of keys holding typed values, kept here as a file tree (a key is a folder, a
// value a file holding its type and bytes), with volatile keys, atomic writes and the trust checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/unique_handle.h"

namespace kivovpn::platform {

// Value types (the numbers are the stored type tags).
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegLink = 6;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

// Larger values are refused, so that a planted huge file is never read whole.
inline constexpr size_t kMaxRegistryValueSize = 1024 * 1024;

// Strings (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) are held as UTF-8 bytes.
struct RegistryValue {
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
};

// One value of a RegistryKey::SetValues call.
struct RegistryValueWrite {
  std::string_view name;
  uint32_t type = kRegNone;
  std::span<const uint8_t> data;
};

// A volatile key lives only until the machine's run ends; its subkeys must be volatile too.
enum class RegistryKeyOption { kNonVolatile, kVolatile };

// An open key. Paths of subkeys use '\' between names; names are compared case-sensitively and may
// hold any character but '\' (value names any at all; "" is the default value). Every call returns
// a Win32 code; a missing key or value is kErrorFileNotFound.
class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(RegistryKey&&) noexcept = default;
  RegistryKey& operator=(RegistryKey&&) noexcept = default;

  bool IsValid() const { return folder_.IsValid(); }
  bool IsVolatile() const { return volatile_; }
  // The folder holding the key's values (the trust checks look at it).
  int FolderHandle() const { return folder_.Get(); }

  // "" opens the key itself again. A symbolic link anywhere on the way is refused
  // (kErrorAccessDenied).
  uint32_t OpenSubkey(std::string_view path, RegistryKey& key) const;
  // Opens the key when it exists, else creates it and the missing keys above it with the option;
  // a non-volatile key below a volatile one fails with kErrorChildMustBeVolatile.
  uint32_t CreateSubkey(std::string_view path, RegistryKeyOption option, RegistryKey& key,
                        bool* created = nullptr) const;
  // Only a key without values or subkeys is deleted (else kErrorDirNotEmpty).
  uint32_t DeleteSubkey(std::string_view path) const;
  uint32_t EnumerateSubkeys(std::vector<std::string>& names) const;

  // Values above kMaxRegistryValueSize, or a damaged value file, give kErrorInvalidData.
  uint32_t QueryValue(std::string_view name, RegistryValue& value) const;
  // Replaces the value atomically; an oversized one is refused with kErrorInvalidParameter.
  uint32_t SetValue(std::string_view name, uint32_t type, std::span<const uint8_t> data) const;
  // Replaces the values in their order, each atomically as SetValue does, and waits for the disk
  // once for them all. An oversized value refuses the whole call before anything is written;
  // another failure stops it, the values before the failing one written. `failed` (when given)
  // gets the failing value's position (the last one's when the wait for the disk failed).
  uint32_t SetValues(std::span<const RegistryValueWrite> values, size_t* failed = nullptr) const;
  uint32_t DeleteValue(std::string_view name) const;
  // Deletes the value only while it still has this type and these bytes; `deleted` says whether
  // it did. Writers of the same key wait, so no other write slips between the check and the delete.
  uint32_t DeleteValueIfEqual(std::string_view name, uint32_t type, std::span<const uint8_t> data,
                              bool& deleted) const;
  uint32_t EnumerateValues(std::vector<std::string>& names) const;

 private:
  friend class RegistryHive;
  friend class RegistryKeyWalk;

  uint32_t ReplaceValueFile(const RegistryValueWrite& value) const;
  uint32_t SyncValueChange() const;

  UniqueHandle folder_;         // the key's own folder: persistent, or volatile for a volatile key
  UniqueHandle volatile_twin_;  // a persistent key's folder in the volatile tree, if any yet
  bool volatile_ = false;
  bool machine_ = false;                 // machine keys are root-owned and readable by all
  std::vector<std::string> path_;        // stored (escaped) names from the hive root
  std::filesystem::path volatile_root_;  // empty when the hive keeps no volatile keys
};

// A hive: the machine's keys (HKLM) or one user's (HKCU). The machine hive always holds the keys
// SOFTWARE and SYSTEM, made when missing if the caller may and the machine's root folder exists.
class RegistryHive {
 public:
  static RegistryHive LocalMachine(const SystemPaths& paths);
  // A user's hive keeps no volatile keys (creating one fails with kErrorNotSupported).
  static RegistryHive CurrentUser(const SystemPaths& paths, uint32_t uid);

  uint32_t OpenRoot(RegistryKey& key) const;
  uint32_t OpenKey(std::string_view path, RegistryKey& key) const;
  uint32_t CreateKey(std::string_view path, RegistryKeyOption option, RegistryKey& key,
                     bool* created = nullptr) const;
  uint32_t DeleteKey(std::string_view path) const;
  bool KeyExists(std::string_view path) const;

 private:
  RegistryHive(std::filesystem::path persistent_root, std::filesystem::path volatile_root,
               bool machine, std::filesystem::path system_root)
      : persistent_root_(std::move(persistent_root)),
        volatile_root_(std::move(volatile_root)),
        machine_(machine),
        system_root_(std::move(system_root)) {}

  std::filesystem::path persistent_root_;
  std::filesystem::path volatile_root_;
  bool machine_;
  // The machine's root folder: the machine hive's folders are made only inside one that exists,
  // so a program still reading a removed root does not bring it back.
  std::filesystem::path system_root_;
};

// Whether a key may be trusted: its folders are owned by root, writable by nobody else (mode and
// ACL entries alike) and no symbolic link. `require_protected` also refuses any extended or
// default ACL (nothing inherited, nothing added). TrustedInstaller has no counterpart here, so
// `allow_trusted_installer` changes nothing. A refusal reports kErrorAccessDenied; the code also
// becomes the thread's last error.
bool IsTrustedRegistryKey(const RegistryKey& key, bool allow_trusted_installer,
                          bool require_protected, uint32_t* error);

// Root ("S-1-5-18") and Administrators ("S-1-5-32-544"); other accounts are "S-1-22-1-<uid>".
bool IsTrustedSid(std::string_view sid, bool allow_trusted_installer);

}  // namespace kivovpn::platform
