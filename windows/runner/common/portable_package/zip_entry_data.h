// The data of one archive entry, from its compressed bytes in memory to the bytes it stands for:
// stored bytes as they are, deflate data through a 32 KiB output window (the output is never held
// whole), each piece handed to a sink as it comes, with the size and CRC-32 checked at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "windows/runner/common/portable_package/zip_archive_reader.h"

namespace kivovpn::portable {

inline constexpr size_t kInflateWindowBytes = 32768;

enum class EntryDataFault {
  kNone,
  kInflate,        // not a complete raw deflate stream
  kTrailingInput,  // the stream ended before the entry's compressed data did
  kTooLong,        // more bytes than the entry's uncompressed size
  kSink,           // the sink refused a piece (it keeps its own reason)
  kSizeMismatch,   // fewer bytes than the entry's uncompressed size
  kCrcMismatch,
};

std::string_view EntryDataFaultName(EntryDataFault fault);

// Receives each piece of output in order; false stops the decoding.
using EntryDataSink = std::function<bool(std::span<const uint8_t>)>;

// Decodes the entry's compressed data (exactly its compressed size) into the sink.
EntryDataFault DecodeEntryData(const ZipEntry& entry, std::span<const uint8_t> compressed,
                               const EntryDataSink& sink);

}  // namespace kivovpn::portable
