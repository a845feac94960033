/*
 * Seals and opens byte values with AES-256-GCM through OpenSSL, under a random 32-byte key held in
 * a file per user. Both directions check their input sizes, then impersonate the user just long
 * enough to get the key, and do the cipher work after that scope has closed. Sealing creates a
 * missing key, while opening never does. Results are built in a local buffer and moved to the
 * caller's at the end, so a failed call leaves that output empty. Errors are both returned and set
 * as the thread's last error.
 */
#include "windows/runner/platform/security/data_protector.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/lower_hex.h"
#include "windows/runner/platform/core/random.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/file_replace.h"
#include "windows/runner/platform/security/protected_blob.h"

namespace kivovpn::platform {

namespace {

// The blob's header (everything before the nonce), then the entropy, is the associated data.
constexpr size_t kTagSize = kProtectedBlobTagSize;

// Frees the context on every early return; EVP_CIPHER_CTX_free also clears the key material held
// inside it.
struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

uint32_t Fail(uint32_t code) {
  SetLastError(code);
  return code;
}

// Removes a file in the making unless it was published.
class PendingFile {
 public:
  explicit PendingFile(std::filesystem::path path) : path_(std::move(path)) {}
  // Runs after a successful link too: that removes only the temporary name, and the key file lives
  // on under its published one.
  ~PendingFile() { ::unlink(path_.c_str()); }
  // A second owner of the same path would unlink it while the first still needs it.
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

 private:
  std::filesystem::path path_;
};

// Reads an existing key. Anything but a regular 0600-style file of exactly kKeySize bytes owned by
// the user is damage, reported and left as it is for the user to see.
uint32_t ReadKey(const std::filesystem::path& path, uint32_t uid, SecretBytes& key) {
  // O_NOFOLLOW makes a symbolic link at this path fail with ELOOP, reported below as damage.
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check then rejects.
  UniqueHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) return errno == ELOOP ? Fail(kErrorInvalidData) : SetLastErrorFromErrno();
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) return SetLastErrorFromErrno();
  // The checks use the open descriptor, so they describe the very file that is read. Mode 0600 &
  // 077 is 0 and passes; 0640 & 077 is 040 and fails.
  if (!S_ISREG(status.st_mode) || status.st_uid != uid || (status.st_mode & 077) != 0 ||
      status.st_size != static_cast<off_t>(DataProtector::kKeySize)) {
    return Fail(kErrorInvalidData);
  }
  key.assign(DataProtector::kKeySize, 0);
  size_t got = 0;
  while (got < key.size()) {
    const ssize_t result = ::pread(file.Get(), key.data() + got, key.size() - got,
                                   static_cast<off_t>(got));
    if (result < 0 && errno == EINTR) continue;
    // Zero means the file became shorter after fstat. The partly filled key is dropped, so a
    // caller never sees one.
    if (result <= 0) {
      key.clear();
      return result < 0 ? SetLastErrorFromErrno() : Fail(kErrorInvalidData);
    }
    got += static_cast<size_t>(result);
  }
  return kErrorSuccess;
}

// Makes a new key and publishes it under the key's name only when complete and on the disk (a hard
// link never replaces); when another writer got there first, its key is the user's key.
uint32_t CreateKey(const std::filesystem::path& path, uint32_t uid, SecretBytes& key) {
  if (const uint32_t error = FileReplace().CreateDirectories(path.parent_path()); error != 0) {
    return error;
  }
  // Kept apart from the output until the end: if another writer wins, these bytes are discarded
  // and the output comes from the published file.
  SecretBytes fresh(DataProtector::kKeySize, 0);
  std::array<uint8_t, 8> suffix{};
  if (!SecureRandomBytes(fresh) || !SecureRandomBytes(suffix)) return Fail(kErrorGenFailure);
  const std::string temporary_name = path.filename().string() + ".new." + LowerHex(suffix);
  const std::filesystem::path temporary = path.parent_path() / temporary_name;
  // The 0600 mode is what lets ReadKey accept the file later, as it refuses group or other bits;
  // the umask can only clear bits.
  UniqueHandle file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) return SetLastErrorFromErrno();
  // Declared only after the open succeeded, so a name that O_EXCL found taken is not unlinked.
  PendingFile pending(temporary);
  size_t written = 0;
  while (written < fresh.size()) {
    const ssize_t result = ::write(file.Get(), fresh.data() + written, fresh.size() - written);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return result < 0 ? SetLastErrorFromErrno() : Fail(kErrorWriteProtect);
    written += static_cast<size_t>(result);
  }
  // The contents must reach the disk before the link, or a crash could leave the final name on an
  // incomplete key.
  if (::fsync(file.Get()) != 0) return SetLastErrorFromErrno();
  file.Reset();
  if (::link(temporary.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return ReadKey(path, uid, key);
    return SetLastErrorFromErrno();
  }
  // Syncing the folder makes the new name itself durable. If this fails, the key is already
  // published and the next call reads it.
  UniqueHandle folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder || ::fsync(folder.Get()) != 0) return SetLastErrorFromErrno();
  key = std::move(fresh);
  return kErrorSuccess;
}

// A null output buffer tells OpenSSL that the bytes are associated data. Successive calls continue
// one stream, so Protect and Unprotect must both add the header first and then the entropy. The
// callers' size limits keep the cast to int in range.
bool AddAssociatedData(EVP_CIPHER_CTX* context, std::span<const uint8_t> data) {
  if (data.empty()) return true;
  int ignored = 0;
  return EVP_CipherUpdate(context, nullptr, &ignored, data.data(), static_cast<int>(data.size())) ==
         1;
}

}  // namespace

// Changing this path would make Protect create a new key there, and blobs sealed with the old one
// would no longer open.
std::filesystem::path DataProtector::KeyPath(uint32_t uid) const {
  return paths_.LocalAppData(uid) / "KivoVPN" / std::string(kKeyFileName);
}

uint32_t DataProtector::Protect(const CallerToken& user, std::span<const uint8_t> plaintext,
                                std::u16string_view description, std::span<const uint8_t> entropy,
                                std::vector<uint8_t>& blob) const {
  blob.clear();
  // OpenSSL takes lengths as int, hence the INT32_MAX bounds. The description limit is in bytes
  // and each UTF-16 unit takes two, so it is halved.
  if (user.IsEmpty() || description.size() > kMaxProtectedBlobDescriptionBytes / 2 ||
      plaintext.size() > static_cast<size_t>(INT32_MAX) - kTagSize ||
      entropy.size() > static_cast<size_t>(INT32_MAX)) {
    return Fail(kErrorInvalidParameter);
  }
  SecretBytes key;
  {
    ImpersonationScope as_user(user);
    if (!as_user.ok()) return Fail(as_user.error());
    const std::filesystem::path path = KeyPath(user.uid());
    uint32_t error = ReadKey(path, user.uid(), key);
    // Only a missing file leads to a new key. Replacing a damaged or unreadable one would cut the
    // user off from every blob sealed before.
    if (error == kErrorFileNotFound || error == kErrorPathNotFound) {
      error = CreateKey(path, user.uid(), key);
    }
    if (error != kErrorSuccess) return Fail(error);
  }
  std::vector<uint8_t> out;
  // The slots point into the output buffer, which must not be resized until the tag is written.
  const std::optional<ProtectedBlobSlots> slots =
      LayOutProtectedBlob(description, plaintext.size(), out);
  if (!slots) return Fail(kErrorInvalidParameter);
  // GCM needs a different nonce for each message under the same key, so every call draws a new
  // one.
  if (!SecureRandomBytes(slots->nonce)) return Fail(kErrorGenFailure);
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                         slots->nonce.data()) != 1 ||
      !AddAssociatedData(context.get(), slots->header) ||
      !AddAssociatedData(context.get(), entropy) ||
      EVP_EncryptUpdate(context.get(), slots->ciphertext.data(), &length, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), slots->ciphertext.data() + length, &final_length) != 1 ||
      static_cast<size_t>(length + final_length) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, slots->tag.data()) != 1) {
    return Fail(kErrorGenFailure);
  }
  blob = std::move(out);
  SetLastError(kErrorSuccess);
  return kErrorSuccess;
}

uint32_t DataProtector::Unprotect(const CallerToken& user, std::span<const uint8_t> blob,
                                  std::span<const uint8_t> entropy,
                                  SecretBytes& plaintext) const {
  plaintext.clear();
  if (user.IsEmpty() || entropy.size() > static_cast<size_t>(INT32_MAX) ||
      blob.size() > static_cast<size_t>(INT32_MAX)) {
    return Fail(kErrorInvalidParameter);
  }
  // The blob is outside input: it is parsed before anything else is done for it.
  const std::optional<ProtectedBlobView> parts = ParseProtectedBlob(blob);
  if (!parts) return Fail(kErrorInvalidData);
  // A copy, since OpenSSL takes the expected tag through a non-const pointer.
  std::array<uint8_t, kTagSize> tag{};
  std::copy(parts->tag.begin(), parts->tag.end(), tag.begin());

  SecretBytes key;
  {
    ImpersonationScope as_user(user);
    if (!as_user.ok()) return Fail(as_user.error());
    const uint32_t error = ReadKey(KeyPath(user.uid()), user.uid(), key);
    // A user without a key has nothing that could open the blob.
    if (error == kErrorFileNotFound || error == kErrorPathNotFound) return Fail(kErrorInvalidData);
    if (error != kErrorSuccess) return Fail(error);
  }
  SecretBytes out(parts->ciphertext.size() + 1, 0);  // +1: never a null buffer for an empty value
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  // The tag has to be set before the final call, which compares it. Until that succeeds the
  // decrypted bytes are unverified, so on failure they stay in the local buffer and are dropped.
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                         parts->nonce.data()) != 1 ||
      !AddAssociatedData(context.get(), parts->header) ||
      !AddAssociatedData(context.get(), entropy) ||
      EVP_DecryptUpdate(context.get(), out.data(), &length, parts->ciphertext.data(),
                        static_cast<int>(parts->ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), out.data() + length, &final_length) != 1) {
    return Fail(kErrorInvalidData);
  }
  // Cuts off the spare byte: a 5-byte value had 6 bytes of room and ends at 5, an empty one goes
  // from 1 to 0.
  out.resize(static_cast<size_t>(length + final_length));
  plaintext = std::move(out);
  SetLastError(kErrorSuccess);
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
