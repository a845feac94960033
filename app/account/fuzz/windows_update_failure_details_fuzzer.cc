// Fuzzes what the desktop client's update answers may carry: a decoded value read as the details
// of an update error and as the environment map. Every field that comes out keeps its range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/account/windows_update_failure.h"
#include "app/account/windows_update_models.h"
#include "app/runtime/failure.h"
#include "windows/runner/common/codec/typed_value_serializer.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn;
  using namespace kivovpn::app;
  size_t position = 0;
  const codec::TypedValue details =
      codec::TypedValueSerializer().ReadValue(std::span<const uint8_t>(data, size), position);

  // The last argument is the caller's stage: the result must carry either that one or a stage the
  // native list knows.
  const WindowsUpdateFailure failure =
      WindowsUpdateFailure::FromNative("update_busy", details, "prepare_update");
  Check(failure.stage().has_value());
  Check(*failure.stage() == "prepare_update" || IsNativeUpdateStage(*failure.stage()));
  Check(!failure.http_status() || (*failure.http_status() >= 100 && *failure.http_status() <= 599));
  // The upper bound is the largest unsigned 32-bit value; zero must come out as absent, not as an
  // error number.
  Check(!failure.windows_error() ||
        (*failure.windows_error() >= 1 && *failure.windows_error() <= 4294967295));
  // Only zero is excluded here, since a trust status may be negative.
  Check(!failure.trust_status() || *failure.trust_status() != 0);
  Check(!failure.TlsReason());
  // The failure already has a stage, so offering another must change nothing.
  Check(failure.WithStage("install_update") == failure);
  // With no caller's stage to fall back on, the stage may be absent, but one that is present must
  // still be a native one.
  const WindowsUpdateFailure bare = WindowsUpdateFailure::FromNative("update_busy", details, {});
  Check(!bare.stage() || IsNativeUpdateStage(*bare.stage()));

  if (const codec::TypedValueMap* map = details.AsMap()) {
    try {
      const WindowsUpdateEnvironment environment = WindowsUpdateEnvironment::FromMap(*map);
      // The upper bound is the largest signed 32-bit value.
      Check(environment.windows_build >= 1 && environment.windows_build <= 2147483647);
      Check(environment.arch == "x64" || environment.arch == "x86" || environment.arch == "arm64");
    } catch (const FormatError&) {
    }
  }
  return 0;
}
