#include "windows/runner/common/update/portable_archive_extraction.h"

#include <memory>
#include <new>
#include <span>

#include "windows/runner/common/integrity/file_hash.h"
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

uint32_t LastErrorOr(uint32_t fallback) {
  const uint32_t error = platform::GetLastError();
  return error != platform::kErrorSuccess ? error : fallback;
}

bool ReportArchiveFault(const portable::ZipReadResult& result, UpdateFailure* failure) {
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

bool ExtractFailed(UpdateFailure* failure, uint32_t error) {
  return SetUpdateFailure(failure, kCodeArchiveExtractFailed, kStagePortableExtract, error);
}

// Holds the compressed data of one entry at a time; grows to the largest entry and no further.
class EntryBuffer {
 public:
  std::span<uint8_t> Take(size_t size) {
    if (size > capacity_) {
      bytes_.reset();
      bytes_.reset(new (std::nothrow) uint8_t[size]);
      capacity_ = bytes_ ? size : 0;
      if (!bytes_) return {};
    }
    return {bytes_.get(), size};
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_ = 0;
};

// The writer of one extracted file: every piece written whole, the first failure kept.
class EntryWriter {
 public:
  explicit EntryWriter(const platform::UniqueHandle& file) : file_(file) {}

  bool Write(std::span<const uint8_t> piece) {
    while (!piece.empty()) {
      size_t written = 0;
      const uint32_t result = files_.Write(file_, piece, written);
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

bool ExtractFile(const platform::HeldFile& package, const platform::HeldFile& destination,
                 const portable::ZipEntry& entry, EntryBuffer& buffer, UpdateFailure* failure) {
  const std::string& name = entry.normalized_name;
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

  const bool runnable = ((entry.external_attributes >> 16) & portable::kUnixOwnerExecute) != 0;
  platform::UniqueHandle file;
  if (const uint32_t error = platform::CreateOwnerOnlyFileIn(
          folder, leaf,
          runnable ? platform::OwnerOnlyFileMode::kProgram : platform::OwnerOnlyFileMode::kData,
          file)) {
    return ExtractFailed(failure, error);
  }

  const std::span<uint8_t> compressed = buffer.Take(entry.compressed_size);
  if (compressed.size() != entry.compressed_size) {
    return ExtractFailed(failure, platform::kErrorNotEnoughMemory);
  }
  if (!package.ReadAt(entry.data_start, compressed)) {
    return ExtractFailed(failure, LastErrorOr(platform::kErrorHandleEof));
  }
  EntryWriter writer(file);
  const portable::EntryDataFault fault = portable::DecodeEntryData(
      entry, compressed, [&writer](std::span<const uint8_t> piece) { return writer.Write(piece); });
  if (fault == portable::EntryDataFault::kSink) return ExtractFailed(failure, writer.error());
  if (fault != portable::EntryDataFault::kNone) {
    return SetUpdateFailure(failure, kCodeArchiveInvalid, kStagePortableExtract);
  }
  if (const uint32_t error = platform::FileReplace().Flush(file)) {
    return ExtractFailed(failure, error);
  }
  if (const uint32_t error = platform::CloseFile(file)) return ExtractFailed(failure, error);
  return true;
}

}  // namespace

bool ExtractPortableArchive(const platform::HeldFile& package, std::string_view expected_sha256,
                            const std::filesystem::path& destination, UpdateFailure* failure) {
  ResetUpdateFailure(failure);
  if (!integrity::HashFileSha256(package, expected_sha256)) {
    return SetUpdateFailure(failure, kCodeHashMismatch, kStagePortableHash);
  }

  const platform::HeldFileSource source(package);
  if (!source.ok()) {
    return SetUpdateFailure(failure, kCodeArchiveInvalid, kStagePortableArchive,
                            LastErrorOr(platform::kErrorInvalidHandle));
  }
  portable::ZipArchive archive;
  if (const portable::ZipReadResult result = portable::ReadZipArchive(source, archive);
      !result.ok()) {
    return ReportArchiveFault(result, failure);
  }

  if (!destination.is_absolute() || destination == destination.root_path()) {
    return ExtractFailed(failure, platform::kErrorAccessDenied);
  }
  const platform::HeldFile folder =
      platform::HeldFile::Open(destination, platform::HeldKind::kDirectory);
  if (!IsDirectoryEmpty(folder)) return ExtractFailed(failure, platform::kErrorAccessDenied);

  EntryBuffer buffer;
  for (const portable::ZipEntry& entry : archive.entries) {
    if (entry.is_directory) {
      platform::HeldFile made;
      if (const uint32_t error = CreateDirectoryTree(folder, entry.normalized_name, made)) {
        return ExtractFailed(failure, error);
      }
    } else if (!ExtractFile(package, folder, entry, buffer, failure)) {
      return false;
    }
  }
  return true;
}

}  // namespace kivovpn::update
