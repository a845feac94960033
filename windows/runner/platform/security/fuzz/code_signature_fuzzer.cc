// Fuzzes the reading of a program file's signature trailer and of the CMS inside it. The first
// byte chooses the file: the input as it is (a trailer of any shape), or the rest of the input as
// the CMS of a trailer built around it the way the signing tool does, so the CMS parser is reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/byte_source.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/security/code_signature.h"

namespace {

constexpr std::string_view kContent = "\x7f" "ELF signed content";
// No anchors at all: nothing may verify, whatever the CMS says.
constexpr const char* kNoAnchors = "/nonexistent/kivovpn/trust";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::platform;
  if (size == 0) return 0;
  std::vector<uint8_t> file;
  const bool wrapped = (data[0] & 1) != 0;
  if (wrapped) {
    const std::span<const uint8_t> cms(data + 1, size - 1);
    file.assign(kContent.begin(), kContent.end());
    file.insert(file.end(), cms.begin(), cms.end());
    for (int shift = 0; shift < 32; shift += 8) file.push_back(static_cast<uint8_t>(cms.size() >> shift));
    file.insert(file.end(), kSignatureMagic.begin(), kSignatureMagic.end());
  } else {
    file.assign(data + 1, data + size);
  }
  const SpanByteSource source(file);
  SignatureTrailer trailer;
  const TrailerState state = FindSignatureTrailer(source, trailer);
  if (state == TrailerState::kPresent &&
      (trailer.signature_size == 0 || trailer.signature_size > kMaxSignatureSize ||
       trailer.content_size != trailer.signature_offset ||
       trailer.signature_offset + trailer.signature_size + kSignatureFooterSize != file.size())) {
    std::abort();
  }
  if (wrapped) {
    const bool fits = size - 1 > 0 && size - 1 <= kMaxSignatureSize;
    if ((state == TrailerState::kPresent) != fits) std::abort();
    if (fits && (trailer.content_size != kContent.size() || trailer.signature_size != size - 1)) {
      std::abort();
    }
  }
  std::vector<uint8_t> subject;
  const uint32_t verdict = VerifyCodeSignature(source, kNoAnchors, &subject);
  if (verdict == kErrorSuccess || !subject.empty()) std::abort();
  return 0;
}
