// Fuzzes the data-protection blob parser over untrusted file bytes, and checks that every blob it
// accepts is laid out again, byte for byte, from its own parts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/platform/security/protected_blob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::platform;
  const std::span<const uint8_t> bytes(data, size);
  const std::optional<ProtectedBlobView> view = ParseProtectedBlob(bytes);
  if (!view) return 0;
  std::u16string description;
  for (size_t i = 0; i + 1 < view->description.size(); i += 2) {
    description.push_back(
        static_cast<char16_t>(view->description[i] | view->description[i + 1] << 8));
  }
  std::vector<uint8_t> blob;
  const std::optional<ProtectedBlobSlots> slots =
      LayOutProtectedBlob(description, view->ciphertext.size(), blob);
  if (!slots) std::abort();
  std::copy(view->nonce.begin(), view->nonce.end(), slots->nonce.begin());
  std::copy(view->ciphertext.begin(), view->ciphertext.end(), slots->ciphertext.begin());
  std::copy(view->tag.begin(), view->tag.end(), slots->tag.begin());
  if (!std::equal(blob.begin(), blob.end(), bytes.begin(), bytes.end())) std::abort();
  return 0;
}
