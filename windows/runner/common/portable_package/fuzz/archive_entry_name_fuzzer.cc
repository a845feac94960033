// The entry-name check on any bytes, as a file and as a folder; an accepted name's normalized
// form must itself pass again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "windows/runner/common/portable_package/archive_entry_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::portable;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  for (const ArchiveEntryKind kind : {ArchiveEntryKind::kFile, ArchiveEntryKind::kDirectory}) {
    std::string normalized;
    if (!IsSafeArchiveEntryName(raw, kind, normalized) || normalized.empty()) continue;
    std::string again;
    const std::string rebuilt = std::string(kArchiveTopFolder) + normalized +
                                (kind == ArchiveEntryKind::kDirectory ? "/" : "");
    if (!IsSafeArchiveEntryName(rebuilt, kind, again) || again != normalized) __builtin_trap();
  }
  return 0;
}
