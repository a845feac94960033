// The archive reader on any bytes: the end record search, the central directory and every local
// record; an accepted archive also has each entry's data decoded.
#include <cstddef>
#include <cstdint>
#include <span>

#include "windows/runner/common/portable_package/zip_archive_reader.h"
#include "windows/runner/common/portable_package/zip_entry_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::portable;
  const std::span<const uint8_t> bytes(data, size);
  const kivovpn::platform::SpanByteSource source(bytes);
  ZipArchive archive;
  if (!ReadZipArchive(source, archive).ok()) return 0;
  for (const ZipEntry& entry : archive.entries) {
    if (entry.data_start > size || entry.compressed_size > size - entry.data_start) __builtin_trap();
    DecodeEntryData(entry, bytes.subspan(entry.data_start, entry.compressed_size),
                    [](std::span<const uint8_t>) { return true; });
  }
  return 0;
}
