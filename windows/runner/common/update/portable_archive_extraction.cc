/*
 * Extracts a portable package into an empty folder and proves its SHA-256 digest in the same read.
 * The archive's structure and the destination are checked first; then a single forward pass hashes
 * every byte while it feeds each file's data through a decoder into a writer. The digest is known
 * only after the last byte, so files are on disk before the package is proven, and only a true
 * result vouches for them. Earlier failures go through a separate full hash, which decides whether
 * the digest mismatch is reported instead.
 */
#include "windows/runner/common/update/portable_archive_extraction.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "windows/runner/common/integrity/file_hash.h"
#include "windows/runner/common/integrity/hex_id.h"
#include "windows/runner/common/portable_package/zip_archive_reader.h"
#include "windows/runner/common/portable_package/zip_entry_data.h"
#include "windows/runner/common/portable_package/zip_format.h"
#include "windows/runner/common/update/portable_update_failures.h"
#include "windows/runner/common/update/staged_tree.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/file_replace.h"
#include "windows/runner/platform/files/folder_entries.h"

namespace kivovpn::update {
namespace {

// Keeps a failure from being reported with a success code when the failing call set no last error.
uint32_t LastErrorOr(uint32_t fallback) {
  const uint32_t error = platform::GetLastError();
  return error != platform::kErrorSuccess ? error : fallback;
}

bool ReportArchiveFault(const portable::ZipReadResult& result, UpdateFailure* failure) {
  // Only the default branch passes on the read error: the other two classes are verdicts on the
  // archive's contents, while an archive counted as invalid may simply have been unreadable.
  switch (portable::ClassOf(result.fault)) {
    case portable::ZipFaultClass::kTooLarge:
      return SetUpdateFailure(failure, kCodeArchiveTooLarge, kStagePortableArchive);
    case portable::ZipFaultClass::kUnsafe:
      return SetUpdateFailure(failure, kCodeArchiveUnsafe, kStagePortableArchive);
    default:
      return SetUpdateFailure(failure, kCodeArchiveInvalid, kStagePortableArchive,
                              result.read_error);
  }
}

// Enough to keep reads few without holding much of the package.
constexpr size_t kPassChunkBytes = 1048576;

bool ExtractFailed(UpdateFailure* failure, uint32_t error) {
  return SetUpdateFailure(failure, kCodeArchiveExtractFailed, kStagePortableExtract, error);
}

// One read of the package from its first byte to its last, in order: every byte goes into the
// digest, and the bytes of an entry's data also to the entry's decoder on the way.
class PackagePass {
 public:
  PackagePass(const platform::HeldFile& package, uint64_t size)
      : package_(package), size_(size), chunk_(kPassChunkBytes) {}

  // Reads on to `offset`, the bytes only hashed.
  bool HashUpTo(uint64_t offset) {
    // The pass only moves forward. An offset behind the current position fails before the
    // subtraction, which would wrap around; an offset equal to it reads nothing and succeeds.
    return offset >= at_ && Read(offset - at_, [](std::span<const uint8_t>) { return true; });
  }

  // Reads the next `length` bytes, each piece also handed to `use` (false stops the pass).
  template <typename Use>
  bool Read(uint64_t length, const Use& use) {
    // A read may return less than was asked for, so the loop counts what really arrived. With full
    // reads, 2.5 MiB come as pieces of 1, 1 and 0.5 MiB.
    while (length != 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(length, chunk_.size()));
      const std::optional<size_t> got = package_.ReadSome(at_, std::span(chunk_).first(want));
      if (!got || *got == 0) {
        // Zero bytes with data still due means that the file ended early, which is reported as end
        // of file; a failed read reports its own last error.
        read_error_ = got ? platform::kErrorHandleEof : LastErrorOr(platform::kErrorHandleEof);
        return false;
      }
      const std::span<const uint8_t> piece = std::span(chunk_).first(*got);
      if (!digest_.Update(piece)) {
        read_error_ = platform::kErrorNotEnoughMemory;
        return false;
      }
      // The position moves on before the piece is handed over, so it always equals the number of
      // bytes hashed.
      at_ += *got;
      length -= *got;
      // A stop asked for by the callback leaves read_error_ untouched; the caller must look at its
      // own state first to tell the two kinds of failure apart.
      if (!use(piece)) return false;
    }
    return true;
  }

  // Reads the rest: whether the whole package, ending where it ended when its structure was read,
  // has the expected digest.
  bool Matches(std::string_view expected_sha256) {
    std::array<uint8_t, 1> beyond{};
    // First hashes what follows the last entry's data, then tries one byte past the recorded size.
    // Only a read of exactly 0 bytes passes, so a package that has grown since is refused.
    return HashUpTo(size_) && package_.ReadSome(size_, beyond) == std::optional<size_t>(0) &&
           digest_.Matches(expected_sha256);
  }

  uint32_t read_error() const { return read_error_; }

 private:
  // Held by reference, so the package must stay open for as long as the pass is used.
  const platform::HeldFile& package_;
  const uint64_t size_;
  std::vector<uint8_t> chunk_;
  integrity::Sha256Digest digest_;
  uint64_t at_ = 0;
  uint32_t read_error_ = platform::kErrorSuccess;
};

// The writer of one extracted file: every piece written whole, the first failure kept.
class EntryWriter {
 public:
  explicit EntryWriter(const platform::UniqueHandle& file) : file_(file) {}

  bool Write(std::span<const uint8_t> piece) {
    while (!piece.empty()) {
      size_t written = 0;
      const uint32_t result = files_.Write(file_, piece, written);
      // A write that succeeds with 0 bytes counts as a write fault; otherwise the loop would never
      // end.
      if (result != platform::kErrorSuccess || written == 0) {
        error_ = result != platform::kErrorSuccess ? result : platform::kErrorWriteFault;
        return false;
      }
      piece = piece.subspan(written);
    }
    return true;
  }

  uint32_t error() const { return error_; }

 private:
  const platform::UniqueHandle& file_;
  platform::FileReplace files_;
  uint32_t error_ = platform::kErrorSuccess;
};

// Expects the pass to stand at the entry's first data byte and, on success, leaves it just behind
// the last one.
bool ExtractFile(PackagePass& pass, const platform::HeldFile& destination,
                 const portable::ZipEntry& entry, UpdateFailure* failure) {
  const std::string& name = entry.normalized_name;
  // Splits at the last slash: "data/assets/a0" gives the folder "data/assets" and the leaf "a0". A
  // name without a slash has an empty folder part and goes straight into the destination.
  const size_t slash = name.rfind('/');
  const std::string_view folder_part =
      slash == std::string::npos ? std::string_view() : std::string_view(name).substr(0, slash);
  const std::string_view leaf = slash == std::string::npos
                                    ? std::string_view(name)
                                    : std::string_view(name).substr(slash + 1);
  platform::HeldFile inner;
  if (const uint32_t error = CreateDirectoryTree(destination, folder_part, inner)) {
    return ExtractFailed(failure, error);
  }
  const platform::HeldFile& folder = folder_part.empty() ? destination : inner;

  // The upper 16 bits of the external attributes carry the Unix mode. Mode 0755 has the owner's
  // execute bit and makes a program file; 0644 does not and makes a data file.
  const bool runnable = ((entry.external_attributes >> 16) & portable::kUnixOwnerExecute) != 0;
  platform::UniqueHandle file;
  if (const uint32_t error = platform::CreateOwnerOnlyFileIn(
          folder, leaf,
          runnable ? platform::OwnerOnlyFileMode::kProgram : platform::OwnerOnlyFileMode::kData,
          file)) {
    return ExtractFailed(failure, error);
  }

  EntryWriter writer(file);
  portable::EntryDataDecoder decoder(
      entry, [&writer](std::span<const uint8_t> piece) { return writer.Write(piece); });
  portable::EntryDataFault fault = portable::EntryDataFault::kNone;
  // An entry with no compressed bytes never reaches the callback, so Finish alone judges it.
  // Finish is also where data that stops too soon can be noticed, as Feed sees only one piece at a
  // time.
  if (!pass.Read(entry.compressed_size, [&](std::span<const uint8_t> piece) {
        fault = decoder.Feed(piece);
        return fault == portable::EntryDataFault::kNone;
      })) {
    // No decoder fault here means that the pass itself failed, in reading or hashing, so its error
    // is the one to report.
    if (fault == portable::EntryDataFault::kNone) return ExtractFailed(failure, pass.read_error());
  } else {
    fault = decoder.Finish();
  }
  // Tested before the other faults: a sink fault comes from writing, for instance to a full disk,
  // and must not be blamed on the archive.
  if (fault == portable::EntryDataFault::kSink) return ExtractFailed(failure, writer.error());
  if (fault != portable::EntryDataFault::kNone) {
    return SetUpdateFailure(failure, kCodeArchiveInvalid, kStagePortableExtract);
  }
  if (const uint32_t error = platform::FileReplace().Flush(file)) {
    return ExtractFailed(failure, error);
  }
  // Closed explicitly because an error at this point would be lost in the handle's destructor.
  if (const uint32_t error = platform::CloseFile(file)) return ExtractFailed(failure, error);
  return true;
}

}  // namespace

bool ExtractPortableArchive(const platform::HeldFile& package, std::string_view expected_sha256,
                            const std::filesystem::path& destination, UpdateFailure* failure) {
  ResetUpdateFailure(failure);
  // A malformed digest can match no package, so it is refused without reading anything.
  if (!integrity::IsHex64(expected_sha256)) {
    return SetUpdateFailure(failure, kCodeHashMismatch, kStagePortableHash);
  }
  // Whatever else is wrong, a package that is not the announced one is reported as that.
  const auto refuse = [&] {
    // Callers record their own failure first; this replaces it only when the digest does not
    // match. It hashes the file from the start because the pass may have stopped anywhere or never
    // begun.
    if (!integrity::HashFileSha256(package, expected_sha256)) {
      SetUpdateFailure(failure, kCodeHashMismatch, kStagePortableHash);
    }
    return false;
  };

  const platform::HeldFileSource source(package);
  if (!source.ok()) {
    SetUpdateFailure(failure, kCodeArchiveInvalid, kStagePortableArchive,
                     LastErrorOr(platform::kErrorInvalidHandle));
    return refuse();
  }
  portable::ZipArchive archive;
  if (const portable::ZipReadResult result = portable::ReadZipArchive(source, archive);
      !result.ok()) {
    ReportArchiveFault(result, failure);
    return refuse();
  }

  // A relative path would depend on the current directory, and a root folder is never a valid
  // target.
  if (!destination.is_absolute() || destination == destination.root_path()) {
    ExtractFailed(failure, platform::kErrorAccessDenied);
    return refuse();
  }
  const platform::HeldFile folder =
      platform::HeldFile::Open(destination, platform::HeldKind::kDirectory);
  if (!IsDirectoryEmpty(folder)) {
    ExtractFailed(failure, platform::kErrorAccessDenied);
    return refuse();
  }

  // The records tile the package, so in the order of their offsets one read in order meets every
  // entry's data; the digest, proven at the end, covers every byte the entries were written from.
  std::vector<const portable::ZipEntry*> in_package_order;
  // The pointers refer into archive.entries, which must not change until the loop is done.
  in_package_order.reserve(archive.entries.size());
  for (const portable::ZipEntry& entry : archive.entries) in_package_order.push_back(&entry);
  std::sort(in_package_order.begin(), in_package_order.end(),
            [](const portable::ZipEntry* a, const portable::ZipEntry* b) {
              return a->local_header_offset < b->local_header_offset;
            });
  PackagePass pass(package, source.Size());
  // For a file whose data starts at 100 and takes 50 bytes, the pass hashes up to 100, then hashes
  // and decodes 100 to 150. Directory entries read nothing; their records are hashed on the way to
  // the next file or by the final check.
  for (const portable::ZipEntry* entry : in_package_order) {
    if (entry->is_directory) {
      platform::HeldFile made;
      if (const uint32_t error = CreateDirectoryTree(folder, entry->normalized_name, made)) {
        ExtractFailed(failure, error);
        return refuse();
      }
    } else if (!pass.HashUpTo(entry->data_start)) {
      ExtractFailed(failure, pass.read_error());
      return refuse();
    } else if (!ExtractFile(pass, folder, *entry, failure)) {
      return refuse();
    }
  }
  // Needs no call to refuse, since this is already the verdict on the digest. A failed read of the
  // remaining bytes is reported as a mismatch as well.
  if (!pass.Matches(expected_sha256)) {
    return SetUpdateFailure(failure, kCodeHashMismatch, kStagePortableHash);
  }
  return true;
}

}  // namespace kivovpn::update
