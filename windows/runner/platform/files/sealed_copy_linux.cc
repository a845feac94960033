/*
 * Copies an open regular file into a memory file and seals it, and tells whether the running
 * process was started from such a file. Make checks the source and the name, copies exactly the
 * size taken at the start, makes sure nothing follows, and only then seals. Each failure leaves a
 * code and a text in SealFailure. RunsFromSealedCopy tests the same set of seals that Make
 * applies.
 */
#include "windows/runner/platform/files/sealed_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

constexpr int kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;

std::optional<SealedCopy> Fail(SealFailure& failure, uint32_t code, std::string what) {
  failure = {code, std::move(what)};
  return std::nullopt;
}

// Reads errno, so it must be called before another call can change it.
std::optional<SealedCopy> FailFromErrno(SealFailure& failure, std::string what) {
  return Fail(failure, Win32FromErrno(errno), std::move(what) + ": " + std::strerror(errno));
}

// The kernel's MFD_EXEC (6.3), which older C library headers lack: asks for an executable memory
// file where vm.memfd_noexec would otherwise make it one that cannot be started.
constexpr unsigned kMemoryFileExec = 0x0010U;

// A memory file that may be sealed and started. Kernels before 6.3 know no MFD_EXEC (and refuse
// it as unknown) but make every memory file executable.
int CreateMemoryFile(const std::string& name) {
  const int handle =
      ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | kMemoryFileExec);
  // Only EINVAL, the answer to an unknown flag, leads to a second try; other errors go back to the
  // caller with errno intact.
  if (handle >= 0 || errno != EINVAL) return handle;
  return ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

// A write may take only part of the bytes, so the rest is offered again. A write of zero bytes
// counts as failure, which keeps the loop from spinning.
bool WriteAll(int handle, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(handle, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(put));
  }
  return true;
}

}  // namespace

std::optional<SealedCopy> SealedCopy::Make(const HeldFile& source, std::string_view name,
                                           SealFailure& failure) {
  HeldFileStatus status;
  if (!source.IsOpen() || !source.Status(status) || !status.is_regular) {
    return Fail(failure, kErrorInvalidHandle, "the file to copy is not an open regular file");
  }
  const std::string text(name);
  if (!IsFolderEntryName(text)) {
    return Fail(failure, kErrorInvalidName, "the copy's name is not a plain file name");
  }
  UniqueHandle copy(CreateMemoryFile(text));
  if (!copy) return FailFromErrno(failure, "creating the memory file");
  std::array<uint8_t, 65536> buffer{};
  uint64_t done = 0;
  while (done < status.size) {
    // A source of 70000 bytes is read as 65536 and then 4464; `done` is both the next read offset
    // and the count already copied.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), status.size - done));
    const std::optional<size_t> got = source.ReadSome(done, std::span(buffer).first(want));
    if (!got) return Fail(failure, GetLastError(), "reading the file to copy");
    if (*got == 0) return Fail(failure, kErrorInvalidData, "the file to copy shrank while read");
    if (!WriteAll(copy.Get(), std::span(buffer).first(*got))) {
      return FailFromErrno(failure, "writing the memory file");
    }
    done += *got;
  }
  // A file that grew while it was copied is not the file whose size was taken.
  uint8_t beyond = 0;
  const std::optional<size_t> extra = source.ReadSome(done, std::span(&beyond, 1));
  if (!extra || *extra != 0) {
    return Fail(failure, kErrorInvalidData, "the file to copy grew while read");
  }
  // Sealing follows the last write, because F_SEAL_WRITE makes every later write fail.
  if (::fcntl(copy.Get(), F_ADD_SEALS, kSeals) != 0) {
    return FailFromErrno(failure, "sealing the memory file");
  }
  return SealedCopy(std::move(copy));
}

HeldFile SealedCopy::Read() const {
  // The duplicate shares its file offset with handle_, and the copying left that at the end, so a
  // plain read without an offset would find nothing.
  return HeldFile::Adopt(UniqueHandle(::fcntl(handle_.Get(), F_DUPFD_CLOEXEC, 0)),
                         HeldKind::kRegularFile);
}

std::filesystem::path SealedCopy::ProcessPath() const {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(handle_.Get());
}

bool RunsFromSealedCopy() {
  const UniqueHandle image(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!image) return false;
  const int seals = ::fcntl(image.Get(), F_GET_SEALS);
  // The sign test is needed: an error gives -1, which has every bit set and would pass the mask
  // test alone.
  return seals >= 0 && (seals & kSeals) == kSeals;
}

}  // namespace kivovpn::platform
