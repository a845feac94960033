/*
 * Builds a table of ZIP archives, each paired with a label and the fault the reader is expected to
 * report. Every case but the empty archive starts from the same four entries of Base, which With,
 * WithFile or WithLast changes before BuildZip turns them into bytes. The rest of the archive
 * stays as it was, so the expected fault belongs to the change. Cases reach Base's entries by
 * index or as the last one, so their order is part of the contract.
 */
#include "windows/runner/common/portable_package/testing/archive_cases.h"

#include <functional>
#include <utility>

#include "windows/runner/common/portable_package/testing/zip_writer.h"

namespace kivovpn::portable::testing {
namespace {

constexpr uint32_t kSymbolicLinkMode = 0xA1FF0000;  // Unix type 0xA000, rwxrwxrwx
// Sits in the low half of the external attributes, while a Unix mode fills the upper 16 bits.
constexpr uint32_t kReparsePoint = 0x400;

// A small valid archive: the top folder, a folder, a stored and a deflated file.
std::vector<ZipWriterEntry> Base() {
  ZipWriterEntry stored = File("KivoVPN/readme.txt", "stored text\n");
  stored.method = 0;
  // Cases rely on these positions: 1 is the data folder, 2 the stored file, and the last the
  // deflated file that WithLast changes.
  return {Folder("KivoVPN/"), Folder("KivoVPN/data/"), stored,
          File("KivoVPN/data/app.so", std::string(5000, 'a') + "deflated tail")};
}

// Each call works on a fresh Base, so one case cannot affect another.
std::vector<uint8_t> With(const std::function<void(std::vector<ZipWriterEntry>&)>& change,
                          const ZipWriterOptions& options = {}) {
  std::vector<ZipWriterEntry> entries = Base();
  change(entries);
  return BuildZip(entries, options);
}

std::vector<uint8_t> WithFile(std::string name) {
  return With([&](auto& entries) { entries.push_back(File(name, "x")); });
}

std::vector<uint8_t> WithLast(const std::function<void(ZipWriterEntry&)>& change) {
  return With([&](auto& entries) { change(entries.back()); });
}

// Id and length take two bytes each, low byte first, then come the filler bytes:
// ExtraRecord(0x5455, 5) gives 55 54 05 00 and five times 11, nine bytes in all.
std::vector<uint8_t> ExtraRecord(uint16_t id, size_t size) {
  std::vector<uint8_t> record = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                                 static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)};
  record.resize(record.size() + size, 0x11);
  return record;
}

// The count leaves out the top folder: Components(2) gives "KivoVPN/d/d".
std::string Components(size_t count) {
  std::string name = "KivoVPN";
  for (size_t i = 0; i < count; ++i) name += "/d";
  return name;
}

}  // namespace

std::vector<ArchiveCase> PortableArchiveCases() {
  std::vector<ArchiveCase> cases;
  const auto add = [&cases](std::string label, std::vector<uint8_t> archive, ZipFault fault) {
    cases.push_back({std::move(label), std::move(archive), fault});
  };
  const auto ok = [](auto&) {};

  add("valid", With(ok), ZipFault::kNone);
  ZipWriterOptions longest;
  // The most a 16-bit comment length can state, which puts the end record as far from the
  // archive's end as the format allows.
  longest.comment.assign(65535, 'c');
  add("65535-byte comment", With(ok, longest), ZipFault::kNone);
  ZipWriterOptions past_end;
  past_end.comment = Bytes("short");
  // "short" has five bytes, so the declared length reaches one byte past the end.
  past_end.declared_comment_length = 6;
  add("comment length past the end", With(ok, past_end), ZipFault::kNoEndRecord);
  ZipWriterOptions after;
  after.after_comment = Bytes("!");
  add("a byte after the comment", With(ok, after), ZipFault::kNoEndRecord);
  // Without entries only the end record is written, which is 22 bytes long.
  add("0 entries (22 bytes)", BuildZip({}), ZipFault::kEndRecord);
  // Base's four entries and 1021 more make 1025; the next case adds 1020 and lands on 1024, which
  // is still accepted.
  add("1025 entries", With([](auto& entries) {
        for (int i = 0; i < 1021; ++i) entries.push_back(File("KivoVPN/f" + std::to_string(i), "x"));
      }), ZipFault::kTooManyEntries);
  add("1024 entries", With([](auto& entries) {
        for (int i = 0; i < 1020; ++i) entries.push_back(File("KivoVPN/f" + std::to_string(i), "x"));
      }), ZipFault::kNone);
  ZipWriterOptions miscounted;
  // Both counts of the end record say 5 while the directory holds Base's four records.
  miscounted.declared_entries = 5;
  add("end record counts one entry too many", With(ok, miscounted), ZipFault::kCentralDirectory);

  // Names.
  add("name with ..", WithFile("KivoVPN/data/../x"), ZipFault::kEntryName);
  add("name con", WithFile("KivoVPN/con"), ZipFault::kEntryName);
  add("name CON.txt", WithFile("KivoVPN/CON.txt"), ZipFault::kEntryName);
  add("name lpt1", WithFile("KivoVPN/data/lpt1"), ZipFault::kEntryName);
  add("name com0.log", WithFile("KivoVPN/com0.log"), ZipFault::kEntryName);
  add("name com10 (five-letter stem)", WithFile("KivoVPN/com10"), ZipFault::kNone);
  add("name with a trailing dot", WithFile("KivoVPN/file."), ZipFault::kEntryName);
  add("name with a space", WithFile("KivoVPN/my file"), ZipFault::kEntryName);
  add("name with a backslash", WithFile("KivoVPN/data\\x"), ZipFault::kEntryName);
  add("name outside the top folder", WithFile("Other/x"), ZipFault::kEntryName);
  add("name of 16 components", WithFile(Components(16)), ZipFault::kNone);
  add("name of 17 components", WithFile(Components(17)), ZipFault::kEntryName);
  // "KivoVPN/" is 8 bytes, and 8 + 233 = 241.
  add("name of 241 bytes", WithFile("KivoVPN/" + std::string(233, 'n')), ZipFault::kEntryName);
  // Collides with Base's "KivoVPN/readme.txt".
  add("names equal but for case", WithFile("KivoVPN/README.txt"), ZipFault::kDuplicateName);
  // "lib" is a file and "LIB/" a folder, so the clash is found only when case is ignored.
  add("file where a folder is needed", With([](auto& entries) {
        entries.push_back(File("KivoVPN/lib", "x"));
        entries.push_back(File("KivoVPN/LIB/inner.so", "y"));
      }), ZipFault::kFileAsFolderPart);

  // Flags, method and attributes.
  add("flag bit 0 (encryption)", WithLast([](auto& e) { e.extra_flags = 0x0001; }), ZipFault::kFlags);
  add("flag bits 1, 2 and 11", WithLast([](auto& e) { e.extra_flags = 0x0806; }), ZipFault::kNone);
  // The writer stores the bytes unchanged for this method, so the method number alone is what the
  // reader has to refuse.
  add("method 12", WithLast([](auto& e) { e.method = 12; }), ZipFault::kMethod);
  add("symbolic link type", WithLast([](auto& e) { e.external_attributes = kSymbolicLinkMode; }),
      ZipFault::kFileType);
  add("directory type on a file", WithLast([](auto& e) { e.external_attributes = 0x41ED0000; }),
      ZipFault::kFileType);
  add("regular file type", WithLast([](auto& e) { e.external_attributes = 0x81A40000; }),
      ZipFault::kNone);
  add("reparse-point attribute", WithLast([](auto& e) { e.external_attributes = kReparsePoint; }),
      ZipFault::kReparsePoint);

  // Extra fields.
  for (const uint16_t id : {0x0001, 0x6375, 0x7075}) {
    // to_string prints decimal, so a failure for 0x7075 shows up as "extra id 28789".
    add("extra id " + std::to_string(id),
        WithLast([id](auto& e) { e.central_extra = ExtraRecord(id, 8); }), ZipFault::kExtraField);
  }
  add("extra record past its block", WithLast([](auto& e) {
        e.central_extra = ExtraRecord(0x5455, 5);
        // The record still states five data bytes, but the block now ends after four.
        e.central_extra.pop_back();
      }), ZipFault::kExtraField);
  add("other extra ids skipped", WithLast([](auto& e) {
        e.central_extra = ExtraRecord(0x5455, 5);
        e.local_extra = ExtraRecord(0x7875, 11);
      }), ZipFault::kNone);
  // The same id that gives kExtraField in the directory is reported as kLocalHeader when it stands
  // in the local header.
  add("refused extra id in the local header",
      WithLast([](auto& e) { e.local_extra = ExtraRecord(0x0001, 16); }), ZipFault::kLocalHeader);

  // Data descriptors, local records and layout.
  add("data descriptor without signature",
      WithLast([](auto& e) { e.descriptor = DescriptorForm::kUnsigned; }), ZipFault::kNone);
  add("data descriptor with signature",
      WithLast([](auto& e) { e.descriptor = DescriptorForm::kSigned; }), ZipFault::kNone);
  add("one-byte gap between records",
      With([](auto& entries) { entries[2].gap_after = 1; }), ZipFault::kLayout);
  add("one-byte gap before the directory", WithLast([](auto& e) { e.gap_after = 1; }),
      ZipFault::kLayout);
  // Both names have the same length, so comparing lengths would not find the difference.
  add("local name differs in one byte",
      WithLast([](auto& e) { e.local_name = "KivoVPN/data/app.sO"; }), ZipFault::kLocalHeader);
  // The extra byte counts as compressed data only: 13 bytes stored against 12 uncompressed, which
  // must be equal for a stored entry.
  add("stored sizes differ", With([](auto& entries) { entries[2].trailing_data = Bytes("!"); }),
      ZipFault::kSizeRules);
  add("folder with data", With([](auto& entries) { entries[1].data = Bytes("x"); }),
      ZipFault::kSizeRules);
  return cases;
}

}  // namespace kivovpn::portable::testing
