// The data of one archive entry, from its compressed bytes to the bytes it stands for: stored
// bytes as they are, deflate data through a 32 KiB output window (neither side is ever held
// whole), each piece handed to a sink as it comes, with the size and CRC-32 checked at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// Decodes one entry's compressed data given in pieces of any size, as a read from the package
// delivers them. The first fault sticks: later calls return it and hand nothing to the sink.
class EntryDataDecoder {
 public:
  EntryDataDecoder(const ZipEntry& entry, EntryDataSink sink);
  ~EntryDataDecoder();
  EntryDataDecoder(const EntryDataDecoder&) = delete;
  EntryDataDecoder& operator=(const EntryDataDecoder&) = delete;

  // The next piece of compressed data; more in all than the entry's compressed size is a fault.
  EntryDataFault Feed(std::span<const uint8_t> compressed);
  // After the last piece: whether all of it was one whole stream of the declared size and CRC-32.
  EntryDataFault Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Decodes the entry's compressed data (exactly its compressed size) into the sink.
EntryDataFault DecodeEntryData(const ZipEntry& entry, std::span<const uint8_t> compressed,
                               const EntryDataSink& sink);

}  // namespace kivovpn::portable
