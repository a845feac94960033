/*
 * Holds one error code per thread, initially 0, so threads never overwrite each other's.
 */
#include "windows/runner/platform/core/last_error.h"

namespace kivovpn::platform {
namespace {
thread_local uint32_t t_last_error = 0;
}  // namespace

uint32_t GetLastError() { return t_last_error; }
void SetLastError(uint32_t error) { t_last_error = error; }

}  // namespace kivovpn::platform
