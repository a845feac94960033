/*
 * Steps through the block one record at a time with a single running offset and refuses at the
 * first record that is cut short or has a refused id.
 */
#include "windows/runner/common/portable_package/zip_extra_fields.h"

#include "windows/runner/common/portable_package/zip_format.h"

namespace kivovpn::portable {
namespace {

constexpr size_t kRecordHeaderBytes = 4;

}  // namespace

bool ValidateZipExtraFields(std::span<const uint8_t> block) {
  size_t at = 0;
  while (at < block.size()) {
    if (block.size() - at < kRecordHeaderBytes) return false;
    const uint16_t id = LoadLe16(block, at);
    const uint16_t size = LoadLe16(block, at + 2);
    at += kRecordHeaderBytes;
    // Compared against what is left, so no sum can overflow: in a 10-byte block whose first header
    // is read, a size of 7 exceeds the 6 bytes left.
    if (size > block.size() - at) return false;
    if (id == kZip64ExtraId || id == kUnicodeCommentExtraId || id == kUnicodePathExtraId) {
      return false;
    }
    at += size;
  }
  return true;
}

}  // namespace kivovpn::portable
