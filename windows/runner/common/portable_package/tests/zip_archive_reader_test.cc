/*
 * Tests reading a ZIP archive and decoding the data of its entries. Archives come from the shared
 * case table or are built on the spot with the ZIP writer, and Read wraps their bytes as the
 * source ReadZipArchive takes. Other tests pin down the class of each listed fault and the check
 * of extra-field blocks. The decoder test runs the same data whole and in pieces and expects the
 * same outcome both ways.
 */
#include "windows/runner/common/portable_package/zip_archive_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/common/portable_package/testing/archive_cases.h"
#include "windows/runner/common/portable_package/testing/zip_writer.h"
#include "windows/runner/common/portable_package/zip_entry_data.h"
#include "windows/runner/common/portable_package/zip_extra_fields.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::portable {
namespace {

using testing::Bytes;
using testing::File;

// The source ends with this call, so the tests look at parsed after its source is gone.
ZipReadResult Read(const std::vector<uint8_t>& archive, ZipArchive& parsed) {
  const platform::SpanByteSource source(archive);
  return ReadZipArchive(source, parsed);
}

TEST(ReadZipArchive, JudgesEveryCaseOfTheTable) {
  for (const testing::ArchiveCase& c : testing::PortableArchiveCases()) {
    ZipArchive parsed;
    const ZipReadResult result = Read(c.archive, parsed);
    EXPECT_EQ(result.fault, c.fault) << c.label << ": " << ZipFaultName(result.fault);
    // Entries must be present exactly when the read succeeded. This works because the table's one
    // archive without entries is a refused case.
    EXPECT_EQ(parsed.entries.empty(), !result.ok()) << c.label;
  }
}

TEST(ReadZipArchive, RecordsEachEntryWhereItsDataLies) {
  std::vector<testing::ZipWriterEntry> entries = {testing::Folder("KivoVPN/"),
                                                  File("KivoVPN/a.txt", "alpha"),
                                                  File("KivoVPN/sub/b.txt", "bravo bravo")};
  // Stored, so the text can be compared directly with the archive's bytes.
  entries[1].method = 0;
  entries[2].descriptor = testing::DescriptorForm::kSigned;
  const std::vector<uint8_t> archive = testing::BuildZip(entries);
  ZipArchive parsed;
  ASSERT_TRUE(Read(archive, parsed).ok());
  ASSERT_EQ(parsed.entries.size(), 3u);
  EXPECT_TRUE(parsed.entries[0].is_directory);
  EXPECT_EQ(parsed.entries[0].normalized_name, "");
  const ZipEntry& stored = parsed.entries[1];
  EXPECT_EQ(stored.normalized_name, "a.txt");
  EXPECT_EQ(std::string(archive.begin() + static_cast<ptrdiff_t>(stored.data_start),
                        archive.begin() + static_cast<ptrdiff_t>(stored.data_start + 5)),
            "alpha");
  // The stored entry has no descriptor and no gap after it, so its record ends where the next
  // local header begins.
  EXPECT_EQ(stored.record_end, parsed.entries[2].local_header_offset);
  const ZipEntry& described = parsed.entries[2];
  EXPECT_EQ(described.normalized_name, "sub/b.txt");
  // A signed descriptor adds 16 bytes after the data: signature, CRC and two sizes, four bytes
  // each.
  EXPECT_EQ(described.record_end, described.data_start + described.compressed_size + 16);
  EXPECT_EQ(described.record_end, parsed.central_directory_offset);
}

TEST(ReadZipArchive, RefusesThePackageSizeBeforeReading) {
  ZipArchive parsed;
  // One byte less than the 22 bytes of an end record, the smallest possible archive.
  EXPECT_EQ(Read(std::vector<uint8_t>(21, 0), parsed).fault, ZipFault::kPackageSize);

  // A source that fails its reads passes the error on.
  class FailingSource final : public platform::ByteSource {
   public:
    // Large enough to pass the size check, so the reader goes on to ReadAt and meets its failure.
    uint64_t Size() const override { return 100; }
    bool ReadAt(uint64_t, std::span<uint8_t>) const override {
      // Set before returning false, because the reader is expected to hand this code on in
      // read_error.
      platform::SetLastError(platform::kErrorGenFailure);
      return false;
    }
  };
  const ZipReadResult result = ReadZipArchive(FailingSource(), parsed);
  EXPECT_EQ(result.fault, ZipFault::kReadFailed);
  EXPECT_EQ(result.read_error, platform::kErrorGenFailure);
}

TEST(ZipFaultClass, SortsEachFaultUnderItsReport) {
  EXPECT_EQ(ClassOf(ZipFault::kNone), ZipFaultClass::kNone);
  // A fault is checked only if it stands in one of these lists, so a new one has to be added by
  // hand.
  for (ZipFault f : {ZipFault::kPackageSize, ZipFault::kReadFailed, ZipFault::kNoEndRecord,
                     ZipFault::kEndRecord, ZipFault::kCentralDirectory, ZipFault::kLocalHeader,
                     ZipFault::kDataDescriptor, ZipFault::kLayout}) {
    EXPECT_EQ(ClassOf(f), ZipFaultClass::kInvalid) << ZipFaultName(f);
  }
  for (ZipFault f : {ZipFault::kTooManyEntries, ZipFault::kSizeRules}) {
    EXPECT_EQ(ClassOf(f), ZipFaultClass::kTooLarge) << ZipFaultName(f);
  }
  for (ZipFault f : {ZipFault::kFlags, ZipFault::kMethod, ZipFault::kReparsePoint,
                     ZipFault::kFileType, ZipFault::kEntryName, ZipFault::kExtraField,
                     ZipFault::kDuplicateName, ZipFault::kFileAsFolderPart}) {
    EXPECT_EQ(ClassOf(f), ZipFaultClass::kUnsafe) << ZipFaultName(f);
  }
}

TEST(ValidateZipExtraFields, AcceptsOnlyWholeRecordsOfAllowedIds) {
  struct Case {
    std::vector<uint8_t> block;
    bool accepted;
  };
  // Id and length are read low byte first: 55 54 02 00 is id 0x5455 with two data bytes, of which
  // the fourth case holds only one. The ZIP64 case puts a good record first, so a check that
  // stopped after one record would fail it.
  const Case cases[] = {
      {{}, true},
      {{0x55, 0x54, 0x00, 0x00}, true},                    // empty record
      {{0x55, 0x54, 0x01, 0x00, 0xAA}, true},
      {{0x55, 0x54, 0x02, 0x00, 0xAA}, false},             // data past the block
      {{0x55, 0x54, 0x00}, false},                          // header past the block
      {{0x55, 0x54, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, false},  // ZIP64 second
      {{0x75, 0x63, 0x00, 0x00}, false},
      {{0x75, 0x70, 0x00, 0x00}, false},
      {{0x70, 0x75, 0x00, 0x00}, true},                    // 0x7570 is not 0x7075
  };
  for (const Case& c : cases) EXPECT_EQ(ValidateZipExtraFields(c.block), c.accepted);
}

// The decoder of one entry's data: the whole stream, exactly, and nothing more than declared.
TEST(DecodeEntryData, DeliversExactlyTheDeclaredBytes) {
  std::string big;
  // Multiplying by 7919 scatters the numbers, which keeps the text varied. It has to be longer
  // than kInflateWindowBytes, since the test expects at least one piece of that full size.
  for (int i = 0; i < 20000; ++i) big += std::to_string(i * 7919 % 10007) + ",";
  const std::vector<uint8_t> data = Bytes(big);
  const std::vector<uint8_t> deflated = testing::RawDeflate(data);

  ZipEntry entry;
  entry.method = 8;
  entry.compressed_size = static_cast<uint32_t>(deflated.size());
  entry.uncompressed_size = static_cast<uint32_t>(data.size());
  ZipArchive parsed;
  // Raw deflate output carries no checksum, so the CRC is taken from an archive built from the
  // same text.
  ASSERT_TRUE(Read(testing::BuildZip({File("KivoVPN/big", big)}), parsed).ok());
  entry.crc32 = parsed.entries[0].crc32;

  std::vector<uint8_t> out;
  size_t largest_piece = 0;
  const EntryDataSink collect = [&](std::span<const uint8_t> piece) {
    largest_piece = std::max(largest_piece, piece.size());
    out.insert(out.end(), piece.begin(), piece.end());
    return true;
  };
  ASSERT_EQ(DecodeEntryData(entry, deflated, collect), EntryDataFault::kNone);
  EXPECT_EQ(out, data);
  // No piece may be larger than the window, and at least one must fill it.
  EXPECT_EQ(largest_piece, kInflateWindowBytes);

  // Every outcome is the same whether the data comes whole or in pieces of any size, as the read
  // of the package in order hands it over (0: whole, through DecodeEntryData).
  for (const size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(piece);
    const auto decode = [&](ZipEntry e, std::vector<uint8_t> bytes) {
      // Set to the number of bytes really passed in, so a cut or lengthened stream is judged by
      // its content and not refused for a wrong count.
      e.compressed_size = static_cast<uint32_t>(bytes.size());
      out.clear();
      // Zero has to leave here, because a step of 0 would never move the loop below forward.
      if (piece == 0) return DecodeEntryData(e, bytes, collect);
      EntryDataDecoder decoder(e, collect);
      for (size_t at = 0; at < bytes.size(); at += piece) {
        const EntryDataFault fault =
            decoder.Feed(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
        if (fault != EntryDataFault::kNone) return fault;
      }
      // Needed even after good feeds: with no bytes at all the loop does not run, and Finish alone
      // has to report the missing stream.
      return decoder.Finish();
    };
    EXPECT_EQ(decode(entry, deflated), EntryDataFault::kNone);
    EXPECT_EQ(out, data);
    std::vector<uint8_t> trailing = deflated;
    trailing.push_back(0);
    EXPECT_EQ(decode(entry, trailing), EntryDataFault::kTrailingInput);
    // Without its last byte the stream never reaches its end mark.
    EXPECT_EQ(decode(entry, std::vector<uint8_t>(deflated.begin(), deflated.end() - 1)),
              EntryDataFault::kInflate);
    EXPECT_EQ(decode(entry, {}), EntryDataFault::kInflate);
    // The low three bits of 0xFF announce a final block of type 3, which deflate reserves, so
    // decoding fails at once.
    EXPECT_EQ(decode(entry, {0xFF, 0xFF, 0xFF}), EntryDataFault::kInflate);
    ZipEntry shorter = entry;
    shorter.uncompressed_size -= 1;
    EXPECT_EQ(decode(shorter, deflated), EntryDataFault::kTooLong);
    // Bytes beyond the declared size must not reach the sink, even though the stream holds one
    // more.
    EXPECT_LE(out.size(), shorter.uncompressed_size);
    ZipEntry longer = entry;
    longer.uncompressed_size += 1;
    // The stream ends properly but is one byte short of the declared size.
    EXPECT_EQ(decode(longer, deflated), EntryDataFault::kSizeMismatch);
    ZipEntry other_crc = entry;
    // Flipping one bit makes the CRC differ for certain, while the data and both sizes stay right.
    other_crc.crc32 ^= 1;
    EXPECT_EQ(decode(other_crc, deflated), EntryDataFault::kCrcMismatch);
  }
  // A sink that returns false stops the decoding, and this has its own fault.
  EXPECT_EQ(DecodeEntryData(entry, deflated, [](auto) { return false; }), EntryDataFault::kSink);

  // More bytes than declared, or fewer, are refused and the fault sticks; an unknown method is
  // refused before the sink hears anything.
  {
    EntryDataDecoder decoder(entry, collect);
    EXPECT_EQ(decoder.Feed(deflated), EntryDataFault::kNone);
    // The first Feed used up the declared compressed size, so this byte is one too many. In the
    // trailing case above the extra byte was counted in that size, which is why the fault there is
    // kTrailingInput.
    EXPECT_EQ(decoder.Feed(std::vector<uint8_t>{0}), EntryDataFault::kSizeMismatch);
    EXPECT_EQ(decoder.Finish(), EntryDataFault::kSizeMismatch);
  }
  {
    EntryDataDecoder decoder(entry, collect);
    EXPECT_EQ(decoder.Feed(std::span(deflated).first(deflated.size() / 2)), EntryDataFault::kNone);
    EXPECT_EQ(decoder.Finish(), EntryDataFault::kSizeMismatch);
  }
  {
    size_t heard = 0;
    ZipEntry other_method = entry;
    other_method.method = 12;
    // The comma operator counts the call and then returns true, so a sink call would show in heard
    // without stopping the decoder.
    EntryDataDecoder decoder(other_method, [&](auto) { return ++heard, true; });
    EXPECT_EQ(decoder.Feed(deflated), EntryDataFault::kInflate);
    EXPECT_EQ(decoder.Finish(), EntryDataFault::kInflate);
    EXPECT_EQ(heard, 0u);
  }

  ZipEntry stored = entry;
  stored.method = 0;
  // For a stored entry both sizes are the same. The CRC can stay, as it covers the uncompressed
  // data.
  stored.compressed_size = stored.uncompressed_size;
  // The decoders above also wrote to out through collect, so it is emptied before the comparison.
  out.clear();
  EXPECT_EQ(DecodeEntryData(stored, data, collect), EntryDataFault::kNone);
  EXPECT_EQ(out, data);
}

}  // namespace
}  // namespace kivovpn::portable
