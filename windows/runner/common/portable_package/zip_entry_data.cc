/*
 * Turns an entry's compressed bytes into checked output for a sink. The decoder's constructor
 * prepares zlib if the entry is deflated, Feed takes the pieces in order, and Finish gives the
 * verdict. Stored and inflated bytes both pass through CheckedOutput, the one place that calls the
 * sink. The sink receives data before the total size and CRC are known, so what it got counts as
 * verified only once Finish returns kNone.
 */
#include "windows/runner/common/portable_package/zip_entry_data.h"

#include <zlib.h>

#include <array>
#include <memory>
#include <utility>

#include "windows/runner/common/portable_package/zip_format.h"

namespace kivovpn::portable {
namespace {

// No zlib header or trailer: the ZIP entry holds a bare RFC 1951 stream.
constexpr int kRawDeflateWindowBits = -15;

// Releases only what zlib allocated; the z_stream itself is a member of State and must not be
// deleted.
struct InflateEnder {
  void operator()(z_stream* stream) const { inflateEnd(stream); }
};

// Counts and checksums every piece before the sink sees it, and refuses past the declared size.
class CheckedOutput {
 public:
  CheckedOutput(const ZipEntry& entry, const EntryDataSink& sink) : entry_(entry), sink_(sink) {}

  EntryDataFault Put(std::span<const uint8_t> piece) {
    if (piece.empty()) return EntryDataFault::kNone;
    // written_ never exceeds the declared size, so the subtraction cannot wrap. With 8 of 10 bytes
    // written, a piece of 3 is refused whole and the sink sees none of it.
    if (piece.size() > entry_.uncompressed_size - written_) return EntryDataFault::kTooLong;
    crc_ = crc32(crc_, piece.data(), static_cast<uInt>(piece.size()));
    written_ += piece.size();
    return sink_(piece) ? EntryDataFault::kNone : EntryDataFault::kSink;
  }

  EntryDataFault Finish() const {
    // Put has ruled out an excess, so a difference here means that output is missing.
    if (written_ != entry_.uncompressed_size) return EntryDataFault::kSizeMismatch;
    return crc_ == entry_.crc32 ? EntryDataFault::kNone : EntryDataFault::kCrcMismatch;
  }

 private:
  const ZipEntry& entry_;
  const EntryDataSink& sink_;
  uint64_t written_ = 0;
  uLong crc_ = crc32(0L, Z_NULL, 0);
};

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

// Lives on the heap and stays in place, which zlib needs: its internal state points back to the
// z_stream it was set up with.
struct EntryDataDecoder::State {
  State(const ZipEntry& entry, EntryDataSink sink)
      : entry(entry), sink(std::move(sink)), output(entry, this->sink) {}

  // Inflates one piece through the window; the stream may end only with its last byte.
  EntryDataFault Inflate(std::span<const uint8_t> compressed) {
    // An empty piece is harmless at any time, even after the stream has ended.
    if (compressed.empty()) return EntryDataFault::kNone;
    if (ended) return EntryDataFault::kTrailingInput;
    // zlib reads its input through a non-const pointer but never writes it.
    stream.next_in = const_cast<Bytef*>(compressed.data());
    // Feed has limited the piece to the entry's 32-bit compressed size, so the cast loses nothing.
    stream.avail_in = static_cast<uInt>(compressed.size());
    while (true) {
      // Every round overwrites the window, so a sink that wants to keep the bytes must copy them
      // during its call.
      stream.next_out = window.data();
      stream.avail_out = static_cast<uInt>(window.size());
      const int status = inflate(&stream, Z_NO_FLUSH);
      const size_t produced = window.size() - stream.avail_out;
      // No progress with all input taken: the rest of the stream is in the next piece.
      if (status == Z_BUF_ERROR && stream.avail_in == 0 && produced == 0) break;
      if (status != Z_OK && status != Z_STREAM_END) return EntryDataFault::kInflate;
      // Comes before the end-of-stream test because the call that ends the stream may also deliver
      // its last bytes.
      if (const EntryDataFault fault = output.Put(std::span(window).first(produced));
          fault != EntryDataFault::kNone) {
        return fault;
      }
      if (status == Z_STREAM_END) {
        ended = true;
        return stream.avail_in == 0 ? EntryDataFault::kNone : EntryDataFault::kTrailingInput;
      }
      // A full window may mean that zlib still holds output although the input is used up, so only
      // a partly filled one ends the loop. If a piece yields exactly 32768 bytes, one more round
      // runs and stops at the Z_BUF_ERROR test.
      if (stream.avail_in == 0 && stream.avail_out != 0) break;
    }
    return EntryDataFault::kNone;
  }

  // Only a reference, so the caller's entry must outlive the decoder.
  const ZipEntry& entry;
  const EntryDataSink sink;
  // Refers to `entry` and `sink`, so it has to be declared after them.
  CheckedOutput output;
  z_stream stream{};
  // Declared after `stream` so that it is destroyed first, while the stream still exists.
  std::unique_ptr<z_stream, InflateEnder> ender;
  bool ended = false;
  uint64_t fed = 0;
  EntryDataFault fault = EntryDataFault::kNone;
  std::array<uint8_t, kInflateWindowBytes> window;
};

EntryDataDecoder::EntryDataDecoder(const ZipEntry& entry, EntryDataSink sink)
    : state_(std::make_unique<State>(entry, std::move(sink))) {
  if (entry.method == kMethodDeflated) {
    // A constructor has no result to return, so the fault is kept for Feed and Finish. The ender
    // is armed only after a successful set-up.
    if (inflateInit2(&state_->stream, kRawDeflateWindowBits) != Z_OK) {
      state_->fault = EntryDataFault::kInflate;
    } else {
      state_->ender.reset(&state_->stream);
    }
  } else if (entry.method != kMethodStored) {
    state_->fault = EntryDataFault::kInflate;
  }
}

EntryDataDecoder::~EntryDataDecoder() = default;

EntryDataFault EntryDataDecoder::Feed(std::span<const uint8_t> compressed) {
  State& state = *state_;
  if (state.fault != EntryDataFault::kNone) return state.fault;
  // `fed` never exceeds compressed_size, so the subtraction cannot wrap.
  if (compressed.size() > state.entry.compressed_size - state.fed) {
    return state.fault = EntryDataFault::kSizeMismatch;
  }
  state.fed += compressed.size();
  state.fault = state.entry.method == kMethodStored ? state.output.Put(compressed)
                                                    : state.Inflate(compressed);
  return state.fault;
}

EntryDataFault EntryDataDecoder::Finish() {
  State& state = *state_;
  if (state.fault != EntryDataFault::kNone) return state.fault;
  if (state.fed != state.entry.compressed_size) return state.fault = EntryDataFault::kSizeMismatch;
  // Even an entry that unpacks to nothing needs a complete deflate stream, so one with no
  // compressed bytes fails here.
  if (state.entry.method == kMethodDeflated && !state.ended) {
    return state.fault = EntryDataFault::kInflate;
  }
  return state.fault = state.output.Finish();
}

EntryDataFault DecodeEntryData(const ZipEntry& entry, std::span<const uint8_t> compressed,
                               const EntryDataSink& sink) {
  if (compressed.size() != entry.compressed_size) return EntryDataFault::kSizeMismatch;
  EntryDataDecoder decoder(entry, sink);
  // The result can be dropped because the fault sticks and Finish returns it.
  decoder.Feed(compressed);
  return decoder.Finish();
}

}  // namespace kivovpn::portable
