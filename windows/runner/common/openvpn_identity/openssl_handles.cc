/*
 * Wraps caller-owned bytes in read BIOs, which must not outlive those bytes, and copies a memory
 * BIO's contents out without draining it.
 */
#include "windows/runner/common/openvpn_identity/openssl_handles.h"

#include <openssl/buffer.h>

namespace kivovpn::openvpn {

BioPtr ReadBio(std::span<const uint8_t> bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

BioPtr SecureWriteBio() { return BioPtr(BIO_new(BIO_s_secmem())); }

void AppendBioContents(BIO* bio, platform::SecretBytes& out) {
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(bio, &memory);
  // An empty BIO appends nothing, so callers test their output for emptiness.
  if (memory == nullptr || memory->length == 0) return;
  out.append({reinterpret_cast<const uint8_t*>(memory->data), memory->length});
}

}  // namespace kivovpn::openvpn
