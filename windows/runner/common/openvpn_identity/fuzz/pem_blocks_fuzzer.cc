// Fuzzes the strict PEM reader over untrusted text: every accepted block must read back as itself,
// alone, and the normalizers must never accept what the reader refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "windows/runner/common/openvpn_identity/pem_blocks.h"
#include "windows/runner/common/openvpn_identity/pem_normalize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn;
  using openvpn::PemBlockCount;
  const std::span<const uint8_t> text(data, size);
  std::vector<platform::SecretBytes> blocks;
  const bool read = openvpn::ParsePemBlocks(text, "CERTIFICATE", 65'536, PemBlockCount::kSeveral,
                                            blocks);
  for (const platform::SecretBytes& block : blocks) {
    std::vector<platform::SecretBytes> again;
    if (!openvpn::ParsePemBlocks(block, "CERTIFICATE", 65'536, PemBlockCount::kOne, again) ||
        again.size() != 1 || !(again.front() == block)) {
      std::abort();
    }
  }
  platform::SecretBytes normalized;
  if (openvpn::NormalizeCertificatePem(text, PemBlockCount::kSeveral, normalized) && !read) {
    std::abort();
  }
  openvpn::NormalizeTlsCryptV2ClientKey(text, normalized);
  platform::SecretBytes key(text);
  openvpn::NormalizePrivateKeyPem(key);
  return 0;
}
