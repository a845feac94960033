/*
 * Writes ZIP archives field by field, so that tests get exactly the sound or broken layout they
 * ask for. Add sends an entry's local record to the stream and keeps its central directory record
 * in memory; Finish then writes the directory and the end record. Offsets come from a running
 * count of the bytes written, so Finish has to be called once, after the last Add. Values declared
 * in the entry or the options replace the computed ones. BuildZip runs the whole sequence and
 * returns the bytes.
 */
#include "windows/runner/common/portable_package/testing/zip_writer.h"

#include <zlib.h>

#include <sstream>
#include <stdexcept>
#include <utility>

#include "windows/runner/common/portable_package/zip_format.h"
#include "windows/runner/platform/core/little_endian.h"

namespace kivovpn::portable::testing {
namespace {

void Le16(std::vector<uint8_t>& out, uint32_t value) {
  platform::AppendLe16(out, static_cast<uint16_t>(value));
}

void Le32(std::vector<uint8_t>& out, uint32_t value) { platform::AppendLe32(out, value); }

void Append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void AppendText(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

ZipWriterEntry File(std::string_view name, std::string_view content) {
  ZipWriterEntry entry;
  entry.name = name;
  entry.data = Bytes(content);
  return entry;
}

ZipWriterEntry Folder(std::string_view name) {
  ZipWriterEntry entry;
  entry.name = name;
  // Deflate turns even empty input into two bytes, so a folder has to be stored for its record to
  // hold no data.
  entry.method = kMethodStored;
  return entry;
}

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> RawDeflate(std::span<const uint8_t> data, int level) {
  z_stream stream{};
  // Negative window bits ask zlib for raw deflate, without the zlib header and checksum, which is
  // the form ZIP entries hold.
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the largest possible output, so a single deflate call with Z_FINISH has
  // room to reach the end of the stream.
  std::vector<uint8_t> out(deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  // Comes before the status check, so the throw below does not leak zlib's state.
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// All archive bytes pass through here, which keeps offset_ equal to the length written so far; it
// moves on only after a successful write.
void ZipWriter::Put(std::span<const uint8_t> bytes) {
  out_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out_) throw std::runtime_error("cannot write the archive");
  offset_ += bytes.size();
}

void ZipWriter::Add(const ZipWriterEntry& entry) {
  std::vector<uint8_t> data = entry.method == kMethodDeflated ? RawDeflate(entry.data) : entry.data;
  // Appended before the sizes are taken, so these bytes count in the compressed size but not in
  // the uncompressed size or the CRC.
  Append(data, entry.trailing_data);
  const uint32_t crc = entry.declared_crc.value_or(static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), entry.data.data(), static_cast<uInt>(entry.data.size()))));
  const auto compressed = static_cast<uint32_t>(data.size());
  const auto uncompressed = static_cast<uint32_t>(entry.data.size());
  const bool descriptor = entry.descriptor != DescriptorForm::kNone;
  const uint16_t flags = static_cast<uint16_t>(entry.extra_flags | (descriptor ? kFlagDataDescriptor : 0));
  // value_or returns a temporary; the const reference keeps it alive to the end of the function.
  const std::string& local_name = entry.local_name.value_or(entry.name);
  // Must be read before the first Put, because the directory record points at the start of the
  // local header.
  const auto header_offset = static_cast<uint32_t>(offset_);

  std::vector<uint8_t> local;
  Le32(local, kLocalHeaderSignature);
  Le16(local, 20);
  Le16(local, flags);
  Le16(local, entry.method);
  Le32(local, 0);  // time and date
  // With a data descriptor the local CRC and sizes are zero. The real values follow the data, and
  // the directory record carries them in either case.
  Le32(local, descriptor ? 0 : crc);
  Le32(local, descriptor ? 0 : compressed);
  Le32(local, descriptor ? 0 : uncompressed);
  Le16(local, static_cast<uint32_t>(local_name.size()));
  Le16(local, static_cast<uint32_t>(entry.local_extra.size()));
  AppendText(local, local_name);
  Append(local, entry.local_extra);
  Put(local);
  Put(data);
  if (descriptor) {
    std::vector<uint8_t> fields;
    if (entry.descriptor == DescriptorForm::kSigned) Le32(fields, kDataDescriptorSignature);
    Le32(fields, crc);
    Le32(fields, compressed);
    Le32(fields, uncompressed);
    Put(fields);
  }
  // Moves offset_ on without being counted in any size field; a gap of 0 writes nothing.
  Put(std::vector<uint8_t>(entry.gap_after, 0x5A));

  record_starts_.push_back(directory_.size());
  Le32(directory_, kCentralHeaderSignature);
  Le16(directory_, 0x031E);  // made by: Unix, 3.0
  Le16(directory_, 20);
  Le16(directory_, flags);
  Le16(directory_, entry.method);
  Le32(directory_, 0);
  Le32(directory_, crc);
  Le32(directory_, compressed);
  Le32(directory_, uncompressed);
  // The directory uses entry.name even when local_name is set, which is how the two names can be
  // made to differ.
  Le16(directory_, static_cast<uint32_t>(entry.name.size()));
  Le16(directory_, static_cast<uint32_t>(entry.central_extra.size()));
  Le16(directory_, 0);  // comment
  Le16(directory_, 0);  // disk
  Le16(directory_, 0);  // internal attributes
  Le32(directory_, entry.external_attributes);
  Le32(directory_, header_offset);
  AppendText(directory_, entry.name);
  Append(directory_, entry.central_extra);
  ++count_;
}

void ZipWriter::Finish(const ZipWriterOptions& options) {
  // Taken before the directory is written, while offset_ still marks its first byte.
  const auto directory_offset = static_cast<uint32_t>(offset_);
  if (options.reversed_directory) {
    std::vector<uint8_t> reversed;
    size_t end = directory_.size();
    // Walks the starts backwards; a record runs from its start to the start of the one after it.
    // Starts 0, 50 and 120 in a directory of 200 bytes are copied as 120 to 200, 50 to 120, then 0
    // to 50.
    for (auto start = record_starts_.rbegin(); start != record_starts_.rend(); ++start) {
      reversed.insert(reversed.end(), directory_.begin() + static_cast<ptrdiff_t>(*start),
                      directory_.begin() + static_cast<ptrdiff_t>(end));
      end = *start;
    }
    directory_ = std::move(reversed);
  }
  Put(directory_);
  const uint16_t entries = options.declared_entries.value_or(static_cast<uint16_t>(count_));
  std::vector<uint8_t> end;
  Le32(end, kEndRecordSignature);
  Le16(end, 0);
  Le16(end, 0);
  Le16(end, entries);
  Le16(end, entries);
  Le32(end, static_cast<uint32_t>(directory_.size()));
  Le32(end, directory_offset);
  Le16(end, options.declared_comment_length.value_or(static_cast<uint16_t>(options.comment.size())));
  Append(end, options.comment);
  Append(end, options.after_comment);
  Put(end);
}

std::vector<uint8_t> BuildZip(const std::vector<ZipWriterEntry>& entries,
                              const ZipWriterOptions& options) {
  std::ostringstream out(std::ios::binary);
  ZipWriter writer(out);
  for (const ZipWriterEntry& entry : entries) writer.Add(entry);
  writer.Finish(options);
  const std::string bytes = out.str();
  return {bytes.begin(), bytes.end()};
}

}  // namespace kivovpn::portable::testing
