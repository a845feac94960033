#include "windows/runner/common/portable_package/zip_entry_data.h"

#include <zlib.h>

#include <array>
#include <memory>

#include "windows/runner/common/portable_package/zip_format.h"

namespace kivovpn::portable {
namespace {

// No zlib header or trailer: the ZIP entry holds a bare RFC 1951 stream.
constexpr int kRawDeflateWindowBits = -15;

struct InflateEnder {
  void operator()(z_stream* stream) const { inflateEnd(stream); }
};

// Counts and checksums every piece before the sink sees it, and refuses past the declared size.
class CheckedOutput {
 public:
  CheckedOutput(const ZipEntry& entry, const EntryDataSink& sink) : entry_(entry), sink_(sink) {}

  EntryDataFault Put(std::span<const uint8_t> piece) {
    if (piece.empty()) return EntryDataFault::kNone;
    if (piece.size() > entry_.uncompressed_size - written_) return EntryDataFault::kTooLong;
    crc_ = crc32(crc_, piece.data(), static_cast<uInt>(piece.size()));
    written_ += piece.size();
    return sink_(piece) ? EntryDataFault::kNone : EntryDataFault::kSink;
  }

  EntryDataFault Finish() const {
    if (written_ != entry_.uncompressed_size) return EntryDataFault::kSizeMismatch;
    return crc_ == entry_.crc32 ? EntryDataFault::kNone : EntryDataFault::kCrcMismatch;
  }

 private:
  const ZipEntry& entry_;
  const EntryDataSink& sink_;
  uint64_t written_ = 0;
  uLong crc_ = crc32(0L, Z_NULL, 0);
};

EntryDataFault Inflate(std::span<const uint8_t> compressed, CheckedOutput& output) {
  z_stream stream{};
  if (inflateInit2(&stream, kRawDeflateWindowBits) != Z_OK) return EntryDataFault::kInflate;
  const std::unique_ptr<z_stream, InflateEnder> ender(&stream);
  // zlib reads its input through a non-const pointer but never writes it.
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::array<uint8_t, kInflateWindowBytes> window;
  while (true) {
    stream.next_out = window.data();
    stream.avail_out = static_cast<uInt>(window.size());
    const int status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) return EntryDataFault::kInflate;
    const size_t produced = window.size() - stream.avail_out;
    if (const EntryDataFault fault = output.Put(std::span(window).first(produced));
        fault != EntryDataFault::kNone) {
      return fault;
    }
    if (status == Z_STREAM_END) break;
  }
  return stream.avail_in == 0 ? EntryDataFault::kNone : EntryDataFault::kTrailingInput;
}

}  // namespace

std::string_view EntryDataFaultName(EntryDataFault fault) {
  switch (fault) {
    case EntryDataFault::kNone: return "none";
    case EntryDataFault::kInflate: return "inflate";
    case EntryDataFault::kTrailingInput: return "trailing input";
    case EntryDataFault::kTooLong: return "too long";
    case EntryDataFault::kSink: return "sink";
    case EntryDataFault::kSizeMismatch: return "size mismatch";
    case EntryDataFault::kCrcMismatch: return "crc mismatch";
  }
  return "unknown";
}

EntryDataFault DecodeEntryData(const ZipEntry& entry, std::span<const uint8_t> compressed,
                               const EntryDataSink& sink) {
  if (compressed.size() != entry.compressed_size) return EntryDataFault::kSizeMismatch;
  CheckedOutput output(entry, sink);
  EntryDataFault fault = EntryDataFault::kNone;
  if (entry.method == kMethodStored) {
    fault = output.Put(compressed);
  } else if (entry.method == kMethodDeflated) {
    fault = Inflate(compressed, output);
  } else {
    fault = EntryDataFault::kInflate;
  }
  return fault != EntryDataFault::kNone ? fault : output.Finish();
}

}  // namespace kivovpn::portable
