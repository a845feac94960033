#include "windows/runner/client/diagnostics/native_log_reader.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "windows/runner/client/diagnostics/native_log_line_parser.h"
#include "windows/runner/common/native_diagnostics/native_diagnostics.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::client::diagnostics {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;

// The section of an object that could not be held, from why it was refused.
TypedValueMap RefusedSection(platform::HoldFailure failure, uint32_t error) {
  if (failure == platform::HoldFailure::kLink || failure == platform::HoldFailure::kType) {
    return NativeLogStatusSection("rejected", platform::kErrorAccessDenied);
  }
  if (error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound) {
    return NativeLogStatusSection("absent", error);
  }
  return NativeLogStatusSection("read_failed", error);
}

}  // namespace

TypedValueMap NativeLogSection(std::span<const uint8_t> bytes, NativeLogTail tail) {
  bool truncated = tail == NativeLogTail::kTruncated;
  if (bytes.size() > kNativeLogReadBytes) {
    bytes = bytes.last(kNativeLogReadBytes);
    truncated = true;
  }
  int64_t discarded = 0;
  if (truncated) {
    // The first line begins somewhere before the bytes read.
    const auto line_feed = std::find(bytes.begin(), bytes.end(), uint8_t{'\n'});
    bytes = line_feed == bytes.end()
                ? bytes.last(0)
                : bytes.subspan(static_cast<size_t>(line_feed - bytes.begin()) + 1);
    discarded = 1;
  }
  std::deque<TypedValue> events;
  while (!bytes.empty()) {
    const auto line_feed = std::find(bytes.begin(), bytes.end(), uint8_t{'\n'});
    if (line_feed == bytes.end()) {
      // A line still being written, or cut short: never parsed.
      ++discarded;
      break;
    }
    const size_t length = static_cast<size_t>(line_feed - bytes.begin());
    std::optional<TypedValueMap> event = ParseNativeDiagnosticLog(bytes.first(length));
    bytes = bytes.subspan(length + 1);
    if (!event) {
      ++discarded;
      continue;
    }
    if (events.size() == kMaxNativeLogEvents) {
      events.pop_front();
      truncated = true;
      ++discarded;
    }
    events.emplace_back(std::move(*event));
  }
  return TypedValueMap{
      {"status", "ok"},
      {"truncated", truncated},
      {"discarded_lines", discarded},
      {"events", codec::TypedValueList(std::make_move_iterator(events.begin()),
                                       std::make_move_iterator(events.end()))},
  };
}

TypedValueMap NativeLogStatusSection(std::string_view status, uint32_t win32_error) {
  return TypedValueMap{
      {"status", status},
      {"win32_error", static_cast<int64_t>(win32_error)},
      {"truncated", false},
      {"discarded_lines", int64_t{0}},
      {"events", codec::TypedValueList()},
  };
}

TypedValueMap ReadNativeLogFile(const std::filesystem::path& path) {
  platform::HoldFailure failure = platform::HoldFailure::kNone;
  // Neither the folder nor the file is followed through a link: a link planted in the user's
  // folder must not make the client read (and report) a file of someone's choosing.
  const platform::HeldFile folder =
      platform::HeldFile::Open(path.parent_path(), platform::HeldKind::kDirectory, &failure);
  if (!folder.IsOpen()) return RefusedSection(failure, platform::GetLastError());
  const platform::HeldFile file = platform::HeldFile::OpenIn(
      folder, path.filename().native(), platform::HeldKind::kRegularFile, &failure);
  if (!file.IsOpen()) return RefusedSection(failure, platform::GetLastError());

  platform::HeldFileStatus status;
  if (!file.Status(status) || !status.is_regular) {
    return NativeLogStatusSection("rejected", platform::kErrorAccessDenied);
  }
  const uint64_t count = std::min<uint64_t>(status.size, kNativeLogReadBytes);
  std::vector<uint8_t> buffer(static_cast<size_t>(count));
  const std::optional<size_t> read = file.ReadSome(status.size - count, buffer);
  if (!read) return NativeLogStatusSection("read_failed", platform::GetLastError());
  buffer.resize(*read);
  TypedValueMap section = NativeLogSection(
      buffer, count < status.size ? NativeLogTail::kTruncated : NativeLogTail::kWhole);
  platform::WipeAndClear(buffer);
  return section;
}

TypedValueMap CollectNativeLog(const platform::SystemPaths& paths) {
  const native_diagnostics::NativeDiagnostics files(
      paths, native_diagnostics::SystemUtcClock(),
      native_diagnostics::CallerPolicy::kOwnUserWhenNoCaller);
  const std::filesystem::path log =
      files.NativeDiagnosticFilePath(native_diagnostics::kNativeDiagnosticLog);
  if (log.empty()) return NativeLogStatusSection("read_failed", platform::kErrorPathNotFound);
  return ReadNativeLogFile(log);
}

}  // namespace kivovpn::client::diagnostics
